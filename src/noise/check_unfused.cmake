# SPDX-License-Identifier: MIT
# Stops the build when the compiled noise core holds a fused multiply-add:
# one rounding where the synthesis rounds twice, which changes the noise.
# A compiler told to fuse regardless of the source (clang's
# -ffp-contract=fast, which clang 18 and later also take from
# -funsafe-math-optimizations) does so whenever nothing on the command line
# comes after it to turn fusing off again.
#
#   cmake -DOBJDUMP=... -DPROCESSOR=... -DLIBRARY=... -P check_unfused.cmake
#
# On failure the library is removed, so that the next build checks again.

# The fused multiply-add mnemonics of each processor family, as objdump
# prints them (GNU and LLVM alike). Not fused: arm's vmla and vmls.
if(PROCESSOR MATCHES "^(i.86|x86|x86_64|AMD64|amd64)$")
  set(fused "vfn?m(add|sub)[0-9a-z]*")
elseif(PROCESSOR MATCHES "^(aarch64|arm64)")
  set(fused "fn?m(add|sub|ad|sb)|fn?ml[as]")
elseif(PROCESSOR MATCHES "^arm")
  set(fused "vfn?m[as]")
elseif(PROCESSOR MATCHES "^(ppc|powerpc)")
  set(fused "fn?m(add|sub)s?|x[sv]n?m(add|sub)[am]?[sd]p")
elseif(PROCESSOR MATCHES "^s390")
  set(fused "m[as][de]br?|[vw]fn?m[as][sd]?b?")
elseif(PROCESSOR MATCHES "^riscv")
  set(fused "fn?m(add|sub)\\.[sdhq]|vfn?m(acc|add|sac|sub)\\.")
else()
  message(STATUS "Not checked for fused multiply-adds: no list of them for ${PROCESSOR}")
  return()
endif()

execute_process(COMMAND "${OBJDUMP}" -d "${LIBRARY}" OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors RESULT_VARIABLE status)

# Link-time optimisation leaves intermediate code for the linker, with no
# instructions to read yet: GCC's in sections of its own, clang's as LLVM
# bitcode (which starts with BC C0 DE).
if(NOT listing MATCHES "synthPinkNoise")
  execute_process(COMMAND "${OBJDUMP}" -h "${LIBRARY}" OUTPUT_VARIABLE sections ERROR_QUIET)
  set(intermediate FALSE)
  if(sections MATCHES "\\.gnu\\.lto_")
    set(intermediate TRUE)
  else()
    # At a byte's start: an even place in the hexadecimal text.
    file(READ "${LIBRARY}" bytes HEX)
    string(FIND "${bytes}" "4243c0de" at)
    while(at GREATER -1 AND NOT intermediate)
      math(EXPR odd "${at} % 2")
      if(odd)
        math(EXPR at "${at} + 1")
        string(SUBSTRING "${bytes}" ${at} -1 bytes)
        string(FIND "${bytes}" "4243c0de" at)
      else()
        set(intermediate TRUE)
      endif()
    endwhile()
  endif()
  if(intermediate)
    message(STATUS "Not checked for fused multiply-adds: ${LIBRARY} holds intermediate code "
                   "(link-time optimisation)")
    return()
  endif()
  file(REMOVE "${LIBRARY}")
  message(FATAL_ERROR "Cannot read the synthesis's instructions in ${LIBRARY} with ${OBJDUMP} "
                      "(status ${status}) to check that they hold no fused multiply-add: ${errors}")
endif()

set(found "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "[ \t](${fused})([ \t.]|$)")
    string(STRIP "${line}" line)
    list(APPEND found "${line}")
  endif()
endforeach()
if(found)
  list(LENGTH found count)
  list(GET found 0 first)
  file(REMOVE "${LIBRARY}")
  message(FATAL_ERROR
          "The noise core was compiled with ${count} fused multiply-add(s) (the first: ${first}), "
          "which round once where the synthesis rounds twice: the noise would change. Build "
          "without -ffp-contract=fast, or, for clang 18 and later, without "
          "-funsafe-math-optimizations; or end the compiler's flags with -ffp-contract=off.")
endif()
