// SPDX-License-Identifier: MIT
// What PLAY returns: 0 once the device has played the whole file to its end,
// or one of these.
#pragma once

constexpr int play_no_file = 10001;
constexpr int play_no_init = 10002;
constexpr int play_no_device = 10003;
constexpr int play_no_open = 10004;
constexpr int play_no_start = 10005;
constexpr int play_no_stop = 10006;
constexpr int play_no_close = 10007;
constexpr int play_no_terminate = 10008;
constexpr int play_too_long = 10009;
constexpr int play_no_memory = 10010;
constexpr int play_no_query = 10011;
constexpr int play_cut_short = 10012;
constexpr int play_no_read = 10013;
constexpr int play_stalled = 10014;
constexpr int play_dropped_out = 10015;
constexpr int play_no_answer = 10016;
constexpr int play_busy = 10017;
constexpr int play_overdue = 10018;
constexpr int play_read_stalled = 10019;
