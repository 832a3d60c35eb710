// SPDX-License-Identifier: MIT
// Which sound server is behind the default output.
#pragma once

// Whether the PulseAudio server that libpulse reaches (PULSE_SERVER's first
// local socket, or the user's runtime directory's) is PipeWire's, by the
// name of the process listening there. A server elsewhere, or one whose
// process cannot be seen, is not known to be PipeWire's.
bool play_server_is_pipewire();
