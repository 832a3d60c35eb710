// SPDX-License-Identifier: MIT
// What a GenNoise click does.
#pragma once

// A fresh synthesis seeded with the time, then writeNoiseFile(). Returns 0 or
// gen_failed.
int genNoiseFile();
