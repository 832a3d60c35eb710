#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The spectrum of a Velmora noise file, measured and predicted.

Reads a WAVE file, estimates its power spectral density (Welch: Hann
segments of 65,536 points, half overlapping), and reports third-octave band
levels from 20 Hz to 20 kHz beside two references: the filter's own
theoretical response, computed from its coefficients, and ideal pink noise
(-3 dB per octave, the same power in every third-octave band). Optionally
plots all three, and checks the measurement against the theory.

    tools/noise_bands.py Real_pink_noise.wav [--plot bands.png] [--check]
                         [--bound band|family]

Debian's own python3 (with python3-numpy, python3-scipy and
python3-matplotlib, which scripts/setup installs).
"""

import argparse
import sys

import numpy as np
from scipy import signal
from scipy.io import wavfile

SEGMENT = 65536

# (feedback, input gain) of the one-pole stages; stages 7 and 8 reach the
# output one sample after the others.
STAGES_NOW = [
    (0.99765, 0.099046),
    (0.963, 0.2965164),
    (0.57, 1.0526913),
    (0.16, 0.3752564),
    (0.084, 0.4844964),
    (0.046, 0.3104856),
]
STAGES_LATE = [(0.992, 0.1074814), (0.87, 0.0940362)]
DIRECT_GAIN = 0.049922035
OUTPUT_SCALE = 0.5

# White noise is uniform over 32,768 evenly spaced values from -1 to 1.
WHITE_VARIANCE = (32768.0**2 - 1.0) / 12.0 * (2.0 / 32767.0) ** 2

# Third-octave bands, base 10: centre 1000 * 10^(n/10) Hz, 20 Hz to 20 kHz.
BAND_NUMBERS = range(-17, 14)
NOMINAL = [20, 25, 31.5, 40, 50, 63, 80, 100, 125, 160, 200, 250, 315, 400, 500, 630, 800,
           1000, 1250, 1600, 2000, 2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000,
           20000]


def tolerance(nominal_hz):
    """How far a 100 s measurement may stand from the theory: about three
    standard errors of the Welch estimate in that band."""
    if nominal_hz <= 125:
        return 0.75
    if nominal_hz <= 500:
        return 0.3
    return 0.12


# The standard error of each band's measured level, in dB: the spread of
# measured minus theory over the files of 2,400 consecutive seeds (from
# 1798000000), 100 s each. The deviations are close to normal (skew within
# +-0.25 and excess kurtosis within +-0.5 in every band; none of the 74,400
# lay beyond 5.4 standard errors).
STANDARD_ERROR = [0.1996, 0.1702, 0.1603, 0.1356, 0.1353, 0.1158, 0.1055, 0.0938, 0.0814, 0.0750,
                  0.0642, 0.0566, 0.0509, 0.0465, 0.0417, 0.0360, 0.0324, 0.0286, 0.0263, 0.0237,
                  0.0209, 0.0188, 0.0164, 0.0152, 0.0127, 0.0114, 0.0104, 0.0089, 0.0079, 0.0071,
                  0.0064]

# Six standard errors in every band: a file of any seed then fails somewhere
# in the 31 bands less than once in ten million (31 x 2 x 1e-9).
FAMILY_WISE_ERRORS = 6.0


def family_wise_tolerance(band):
    """The band's tolerance, widened where needed so that a file of any seed
    passes all bands at once but for the chance given at FAMILY_WISE_ERRORS."""
    return max(tolerance(NOMINAL[band]), FAMILY_WISE_ERRORS * STANDARD_ERROR[band])


def response(frequencies, rate):
    """The filter's complex frequency response H(e^jw)."""
    z_inverse = np.exp(-2j * np.pi * np.asarray(frequencies) / rate)
    h = np.full(z_inverse.shape, DIRECT_GAIN, dtype=complex)
    for feedback, gain in STAGES_NOW:
        h += gain / (1.0 - feedback * z_inverse)
    for feedback, gain in STAGES_LATE:
        h += z_inverse * gain / (1.0 - feedback * z_inverse)
    return OUTPUT_SCALE * h


def theoretical_density(frequencies, rate):
    """One-sided power spectral density of the filtered white noise, per Hz."""
    return 2.0 * WHITE_VARIANCE / rate * np.abs(response(frequencies, rate)) ** 2


def band_levels(frequencies, density):
    """Power in each third-octave band, in dB: each bin counts with the part
    of its width that lies inside the band, so that measurement, theory and
    ideal pink are summed over exactly the same frequencies."""
    step = frequencies[1] - frequencies[0]
    bin_low, bin_high = frequencies - step / 2, frequencies + step / 2
    levels = []
    for n in BAND_NUMBERS:
        centre = 1000.0 * 10.0 ** (n / 10.0)
        low, high = centre * 10.0 ** (-1 / 20), centre * 10.0 ** (1 / 20)
        overlap = np.clip(np.minimum(bin_high, high) - np.maximum(bin_low, low), 0.0, None)
        levels.append(10.0 * np.log10(np.sum(density * overlap)))
    return np.array(levels)


def measure(path):
    rate, samples = wavfile.read(path)
    if samples.ndim > 1:
        samples = samples[:, 0]
    samples = samples.astype(np.float64)
    frequencies, density = signal.welch(samples, fs=rate, window="hann", nperseg=SEGMENT,
                                        noverlap=SEGMENT // 2, detrend=False,
                                        scaling="density")
    return rate, frequencies, density


def plot(path, frequencies, measured, theory, pink, measured_bands, theory_bands, pink_bands):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    shown = (frequencies >= 15) & (frequencies <= 22050)
    reference = pink_bands  # every band against ideal pink

    figure, (psd, bands) = plt.subplots(2, 1, figsize=(9, 8), sharex=True)
    psd.semilogx(frequencies[shown], 10 * np.log10(measured[shown]), color="0.6", lw=0.6,
                 label="measured (Welch, 65,536-point Hann)")
    psd.semilogx(frequencies[shown], 10 * np.log10(theory[shown]), color="C0", lw=1.5,
                 label="the filter's theoretical response")
    psd.semilogx(frequencies[shown], 10 * np.log10(pink[shown]), color="C3", lw=1, ls="--",
                 label="ideal pink, -3 dB per octave")
    psd.set_ylabel("power spectral density (dB per Hz)")
    psd.legend(loc="lower left")
    psd.grid(True, which="both", alpha=0.3)

    centres = np.array([1000.0 * 10.0 ** (n / 10.0) for n in BAND_NUMBERS])
    bands.semilogx(centres, measured_bands - reference, "o", color="0.3", ms=4,
                   label="measured")
    bands.semilogx(centres, theory_bands - reference, color="C0", lw=1.5,
                   label="the filter's theoretical response")
    bands.semilogx(centres, pink_bands - reference, color="C3", lw=1, ls="--",
                   label="ideal pink")
    bands.set_xlabel("frequency (Hz)")
    bands.set_ylabel("third-octave band level against ideal pink (dB)")
    bands.set_xlim(15, 25000)
    bands.legend(loc="lower left")
    bands.grid(True, which="both", alpha=0.3)

    figure.suptitle("Velmora pink noise: spectrum")
    figure.tight_layout()
    figure.savefig(path, dpi=100)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file", help="the noise file (WAVE)")
    parser.add_argument("--plot", metavar="PNG", help="write the plot to this file")
    parser.add_argument("--check", action="store_true",
                        help="fail unless every band matches the theory within its tolerance")
    parser.add_argument("--bound", choices=["band", "family"], default="band",
                        help="band: each band's own tolerance, about three standard errors or "
                        "more, which one file in a few hundred misses somewhere; family: wide "
                        "enough that a file of any seed fails less than once in ten million")
    arguments = parser.parse_args()

    rate, frequencies, measured = measure(arguments.file)
    theory = theoretical_density(frequencies, rate)
    measured_bands = band_levels(frequencies, measured)
    theory_bands = band_levels(frequencies, theory)
    # Ideal pink: density falling as 1/f, through the theory at 1 kHz. (Its
    # bands hold equal power but for the top one, which Nyquist cuts short.)
    pink = np.zeros_like(frequencies)
    pink[1:] = theoretical_density(1000.0, rate) * 1000.0 / frequencies[1:]
    pink_bands = band_levels(frequencies, pink)

    print(f"{'band Hz':>8} {'measured':>9} {'theory':>8} {'m - t':>7} {'tol':>5} "
          f"{'t - pink':>8}")
    failures = []
    for band, (nominal, m, t, p) in enumerate(zip(NOMINAL, measured_bands, theory_bands,
                                                  pink_bands)):
        off = m - t
        allowed = family_wise_tolerance(band) if arguments.bound == "family" else tolerance(nominal)
        print(f"{nominal:>8g} {m:9.2f} {t:8.2f} {off:+7.2f} {allowed:5.2f} {t - p:+8.2f}")
        if abs(off) > allowed:
            failures.append(nominal)
    print("levels in dB (power per band); 't - pink': the theory against ideal pink "
          "through it at 1 kHz")

    if arguments.plot:
        plot(arguments.plot, frequencies, measured, theory, pink, measured_bands, theory_bands,
             pink_bands)
    if arguments.check and failures:
        print("bands outside their tolerance: " + ", ".join(f"{f:g} Hz" for f in failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
