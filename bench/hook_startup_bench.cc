// Start-to-exit time of the hook program as a whole process, beside
// /bin/true started the same way: a Claude Code PreToolUse payload on stdin,
// against a listening test daemon, with no daemon at all, and against the
// built daemon ("tovra daemon" in local mode) with /bin/true alternated in the
// same loop (BM_HookVsTrueRealDaemon: medians of 400 runs each, and their
// ratio; ...WalkerHeavy the same with a command that makes the shell
// analysis work).
//
// Figures (RelWithDebInfo, 15 cores shared with other builds; posix_spawn +
// stdin + waitpid):
//   before static linking (libcrypto, utf8proc, libfmt, libstdc++ shared;
//   5216 symbol relocations at start), load 5.0:
//     real daemon: hook 5565 us, /bin/true 1080 us, ratio 5.15
//   the hook's own libraries linked in, only libc and libm loaded (99
//   relocations), load 7.6 to 8.0, three runs:
//     real daemon: hook 2902 / 2780 / 2587 us, /bin/true 1079 / 1037 / 980 us,
//     ratio 2.69 / 2.68 / 2.64
//     test daemon 2301 us, no daemon 1847 us, /bin/true alone 921 us
// What was left then, from perf stat deltas under the same load: the exchange
// with the real daemon ~0.5 ms (its round trip alone is ~0.45 ms median from
// a client loop), the shell analysis ~0.3 to 0.6 ms (its worker thread start,
// the caller's yield spin and the analyser's table build on every start), the
// larger binary's exec and page faults ~0.3 ms, the account lookup (NSS) and
// the run itself ~0.3 ms.
//
// Release build, the same machine; each line one run of the whole program:
//   before the changes below, load 0.6:
//     real daemon: hook 2565 us, /bin/true 1035 us, ratio 2.48
//   the analysis on the hook's own thread (no worker start, no thread arena,
//   no yield spin beside the exchange), the analyser's tables a compile-time
//   constant, the user name from /etc/passwd (no name-service start), load
//   0.6:
//     real daemon: hook 1804 / 2012 / 1938 us, /bin/true 871 / 969 / 897 us,
//     ratio 2.07 / 2.08 / 2.16
//   and the program one static-pie image (no loader, no shared libraries;
//   107 page faults down to 77, /bin/true takes 48), load 1.9 to 2.0:
//     real daemon: hook 1532 / 1538 / 1562 us, /bin/true 1056 / 1057 / 1071
//     us, ratio 1.45 / 1.46 / 1.46
//     test daemon 1540 / 1551 / 1475 us, no daemon 1178 / 1215 / 1204 us,
//     /bin/true alone 911 / 876 / 863 us
//   with the walker-heavy payload beside the sample (shellwords at dee4d6b),
//   2026-12-27, load 5.1 to 4.4, three runs each:
//     sample: hook 1691 / 1741 / 1851 us, ratio 1.62 / 1.79 / 1.75
//     walker-heavy: hook 1998 / 1995 / 1847 us, ratio 1.87 / 1.87 / 1.80
//   with the full walker and the input deadline (commit 9398565, Release),
//   2026-12-27 02:01 UTC, load 2.86 before, 2.71 after (other builds running):
//     sample: hook 2088 us, /bin/true 1138 us, ratio 1.83
//     walker-heavy: hook 1731 us, /bin/true 834 us, ratio 2.08
//   and the hook of commit 7aee65c (before both) beside it, medians of 300
//   runs each from one loop: 1626 us against 1459 us now, /bin/true 955 us:
//   at this load the spread between runs is larger than the difference.
//   with path inference and program resolution in the hook as well (commit
//   b8ef851, Release), 2026-12-27 03:33 UTC, load 2.43 before, 2.31 after,
//   two runs each:
//     sample: hook 2280 / 2534 us, /bin/true 1254 / 1419 us, ratio 1.82 / 1.79
//     walker-heavy: hook 3082 / 3161 us, ratio 2.35 / 2.29
//   The goal of 1.5x is not met. The hook now takes some 200 minor page
//   faults a run where the recorded static-pie image took 77 (/bin/true 67):
//   more code is touched at start (the walker, inference and resolution),
//   and the walker-heavy payload adds the PATH search and realpath of its
//   program words (~90 more system calls).
//   without the crypto library in the image (the command digest computed
//   by the analyser itself: the library's start-up CPU probe took ~60 us,
//   each CPUID ~6.5 us on this virtual machine), without the C library's
//   readlink of /proc/self/exe at start (~75 us), one open per absent
//   off-switch file, and each program looked up once per line with each
//   PATH directory searched once (commit 33e888b, Release), 2026-12-27 04:00
//   UTC, load 2.0 (helpers building), two runs each:
//     sample: hook 1666 / 1892 us, /bin/true 989 / 1061 us, ratio 1.68 / 1.78
//     walker-heavy: hook 2328 / 2495 us, ratio 2.18 / 2.13
//   Where a walker-heavy run goes (perf, frame pointers, 300 runs): the
//   C library's CPU-feature and cache probes ~0.4 ms (CPUID traps; /bin/true
//   pays the same in its loader), 101 page faults at ~2.5 us each (34 text,
//   30 the relocated data, 15 heap, 8 stack), the analysis ~0.4 ms cold
//   against ~30 us warm (bench/shellwords_bench.cc: the cold cost is first
//   touches of code and data), the PATH search ~0.13 ms (cold stat calls of
//   a twelve-entry PATH). Mapping the whole text in one call at start
//   (MADV_POPULATE_READ) took 81 faults but ran 150 us slower.
// Left: the exchange with the daemon (~0.3 ms against the test daemon, more
// against the real one); relocating the image at start (6276 relative
// relocations over 29 pages; a non-PIE static image takes 48 faults and gave
// ratio 1.32 / 1.43 at load 3.4, at the price of a fixed load address); the
// CPU-feature probe that the SHA-256 routines' library runs as a constructor
// (~30 us, CPUID traps on this virtual machine).
// The ship path (BM_GeminiShipVsTrueAndClaudeRealDaemon: Gemini CLI's
// BeforeTool through --platform gemini-cli --shape gemini --enforce, /bin/true
// and the Claude Code sample alternated, 300 runs each, RelWithDebInfo):
//   2026-12-27 04:11 UTC, load 3.3 then 2.4, the ship run with --pid-scope
//   host (the Claude Code run takes the container scope of this machine's
//   marker file, so the daemon checked only the ship run's parent process):
//     gemini 2830 / 2637 us, claude 2542 / 2307 us, /bin/true 1377 / 1350 us;
//     ratio gemini 2.06 / 1.95, claude 1.85 / 1.71.
//   04:32 UTC, load 13.3 to 13.4 (other builds), both runs with the same scope,
//   a ship run touching only its own adapter and manifest, three runs:
//     gemini 2711 / 2586 / 2466 us, claude 2523 / 2175 / 2497 us, /bin/true
//     1361 / 1299 / 1336 us; ratio gemini 1.99 / 1.99 / 1.85, claude 1.85 /
//     1.67 / 1.87.
// The 1.5x goal is not met by either path at these loads. Beyond the Claude
// Code path, a ship run decodes and checks its agent's embedded manifest
// (about 60 us warm, RE2 included, some ten more page faults); most of a run
// is still the kernel's exec and faults and the CPU-feature probes of libc
// and the SHA-256 library.
// The program copied in one pass after the link (cmd/tovra-hook/
// static_link.sh): the linker writes its output in many small pieces, and a
// file written so takes its text faults more slowly than the same bytes
// copied (perf: the kernel's fault-around walks many more page-cache
// entries). The same image as the linker wrote it and copied, alternated in
// one loop (walker-heavy, load 6.5): 2326 against 1892 us, /bin/true 966 us;
// cat, dd and install copies run alike (an installed copy is written so). Release, 2026-12-27
// 06:31 UTC, load 5.1 to 5.2, one run:
//   sample: hook 1553 us, /bin/true 1050 us, ratio 1.48
//   walker-heavy: hook 2296 us, /bin/true 1223 us, ratio 1.88
//   ship: gemini 1680 us, claude 1441 us, /bin/true 1087 us; ratio gemini
//   1.55, claude 1.33
// The code a run executes laid out together (lld's symbol ordering from
// cmd/tovra-hook/hot_symbols.txt, every library of the hook compiled with a
// section per function), unreached code dropped (--gc-sections: text 5.82
// down to 4.92 MB) and the relative relocations packed (RELR: their table
// 185 KiB down to 2 KiB): text faults of a walker-heavy run 42 down to 14,
// all faults 119 down to 89 (sample 108 down to 74). The image before and
// after, alternated in one loop, walker-heavy, 2026-12-27 06:43 UTC, load 21
// (other builds): hook 3902 against 3170 us, CPU time 2012 against 1745 us;
// /bin/true 1656 us, CPU 1161 us.
// Note for comparisons: a program file's runs slow down as its page-cache
// copy ages (the same image copied again ran ~0.2 ms of CPU faster than the
// copy of an hour before), so before-and-after figures below compare fresh
// copies made together.
// The analyser's name sets as runs of one pool instead of one 32-entry array
// each (internal/shellwords/tables.h): the constant 40 down to 18 KiB, the
// pages the program copies when it relocates itself at start 28 down to 23;
// faults of a sample run 80 down to 69, walker-heavy 89 down to 84; CPU time
// of a sample run 1325 against 1292 us (07:00 UTC, load 26).
// The ship run's manifest loaded without compiling its version pattern
// again (the registry's tests compile every built-in one), so the image
// carries no RE2: text 4.92 down to 4.54 MB, relocated data 86 down to 73
// KiB; faults sample 70 down to 65, gemini 76 down to 70, walker-heavy 84
// down to 78; CPU time gemini 1536 against 1490 us, sample 1366 against
// 1333 us (07:03 UTC, load 24; the manifest load alone was ~160 us at load
// 30, ~56 us of it the pattern's compile).
// All of the above (commit e70dffc), 2026-12-27 07:12 UTC, load 12.1 to
// 12.5, two runs of this benchmark (Release):
//   sample: hook 2118 / 2456 us, /bin/true 1390 / 1488 us, ratio 1.52 / 1.65
//   walker-heavy: hook 3101 / 2633 us, /bin/true 1572 / 1289 us, ratio 1.97
//   / 2.04
//   ship: gemini 2920 / 2187 us, claude 2644 / 2036 us, /bin/true 1591 /
//   1362 us; ratio gemini 1.84 / 1.61, claude 1.66 / 1.49
// and against the hook of main before these changes, both copied fresh,
// alternated in one loop, 400 runs each (RelWithDebInfo, load 11.7 to 12.2):
//   sample: 2206 against 2007 us, /bin/true 1471 us: ratio 1.50 against
//   1.36; CPU time 1563 against 1402 us, /bin/true 1269 us
//   walker-heavy: 2673 against 2508 us, ratio 1.82 against 1.71; CPU 2045
//   against 1844 us
//   gemini ship: 2448 against 2156 us, ratio 1.66 against 1.47; CPU 1792
//   against 1547 us
// (main's own build output, as the linker wrote it, runs ~0.4 ms slower
// still.) At these loads a run's wall time also waits on the daemon's
// threads being scheduled (its answer alone is ~0.11 ms from a warm client
// loop, 0.14 ms for the walker-heavy frame), which /bin/true never does: the
// ratios move with the load more than the hook's own CPU time does. The 1.5x
// goal is met for the sample and the ship path in the alternated loop, not
// in every run of this benchmark, and not for the walker-heavy line, whose
// extra cost is the analysis (~0.1 ms warm, ~0.3 ms cold) and the PATH
// search with realpath (~60 file-system calls, ~0.15 ms cold).
// The syntax walk without std::function or a heap stack (the visitor called
// through a function pointer, its pending nodes in a fixed buffer), the path
// inference reading segments as views and reusing one token buffer, and the
// program resolution splitting PATH once and taking a found file's real path
// from its directory's when the file is no link (system calls of a
// walker-heavy run 94 down to 88, readlink 17 down to 10), with the symbol
// order rewritten for the new functions. Calls of malloc in a whole run (a
// uprobe on the image's malloc): walker-heavy 1520 down to 981, sample 252
// down to 221; most of those left are the syntax tree's nodes, each its own
// allocation.
// The hook before and after, fresh copies alternated in one loop, 500 runs
// each, no daemon, 2026-12-27 07:51 UTC, load 19.5 to 20.1 (other builds),
// two runs with the order swapped: CPU time 1826 against 1752 us and 1740
// against 1657 us, faults 82 against 80; /bin/true 1235 / 1180 us. This
// benchmark at that load (RelWithDebInfo): sample 5033 us, ratio 1.59;
// walker-heavy 5770 us, /bin/true 2561 us, ratio 2.25; ship gemini 1.68,
// claude 1.51 — at this load /bin/true itself runs twice its quiet time and
// the ratios follow the scheduling, not the hook.
// The ship run's manifest built from constants compiled from its JSON at
// build time (hooks/shared/manifest/compile_manifest.cc) instead of decoded
// and validated, and the syntax tree's nodes laid out in blocks of their
// program (one allocation per block, not per node): instructions of a
// walker-heavy run (callgrind, no daemon) 585 down to 548 thousand, the
// parse 121 down to 103 thousand. Before and after, fresh copies alternated
// in one loop against the built daemon, 300 runs each, 2026-12-27 10:05 UTC,
// load 9.6 to 11.3 (other helpers building and testing), RelWithDebInfo:
//   gemini ship: 2794 against 2703 us, CPU 1706 against 1597 us, faults 71
//   against 70; /bin/true 1665 us: ratio 1.68 against 1.62
//   sample: 2821 against 2772 us, CPU 1591 against 1548 us; /bin/true 1825
//   us: ratio 1.55 against 1.52
//   walker-heavy: 3789 against 3815 us, CPU 2267 against 2250 us; /bin/true
//   1875 us: ratio 2.02 against 2.03 (the same within the spread)
// This benchmark, the image before (A) and after (B) alternated, load 14 to
// 11.5: sample ratio A 1.67 / 1.87, B 1.51 / 1.55; walker-heavy A 2.24 /
// 2.02, B 2.10 / 1.99; ship gemini A 1.73 / 1.74, B 1.63 / 1.71, claude A
// 1.55 / 1.57, B 1.49 / 1.63. Sampled over 300 walker-heavy runs (perf, no
// daemon), a run's user time is some 38% the C library's CPU-feature and
// cache probes (CPUID traps, paid by /bin/true's loader as well), and half
// of the run's time is the kernel's (exec, faults, path walks).
// The judges on the thread that serves the frame (internal/hookverdict/
// judge_pool.h RunHere: a watchdog holding the earliest deadline has the
// timeout answered at the budget from a thread of its own), and the hook
// looking for the answer without sleeping for up to 1.5 ms after sending its
// frame (hookpipe::Conn::SetReadSpin). On this virtual machine every wake-up
// of a sleeping thread costs ~100-150 us at the median: the frame's way had
// four (the slot thread, the judge worker, the slot thread again, the hook).
// Step by step, old and new alternated in one loop (300 runs each):
//   judges inline, hook unchanged, 12:28 UTC, load 11 to 15: sample 2572
//   against 2359 us and 2717 against 2507 us, walker-heavy 3107 against
//   2741 us (/bin/true 1355 to 1577 us);
//   the hook's spin of 0.8 ms, 12:29 UTC, load 6: sample 1932 against
//   1732 us and 1419 against 1277 us, walker-heavy 2322 against 2173 us and
//   1919 against 1784 us; 1.5 ms against 0.8 ms, load 0.7: walker-heavy 2272
//   against 2194 us and 2037 against 1981 us, sample 1514 against 1483 us;
//   keeping the /proc descriptors of the peers' ancestors open between
//   connections (pread of the live record) gave 10 to 45 us, within the
//   spread: not kept.
// Both, the built daemon and hook of before (commit f27c400) and after,
// fresh copies, 13:02 UTC, load 1.5 to 1.7: sample 2822 against 2463 us
// (ratio 1.67 against 1.45), walker-heavy 3476 against 3120 us (2.11
// against 1.90), gemini ship 2973 against 2605 us (1.75 against 1.53);
// /bin/true 1646 to 1700 us. This benchmark (RelWithDebInfo): before,
// 12:18 UTC, load 0.9: sample 1.70 (hook 1960 us, /bin/true 1155 us),
// walker-heavy 2.14, ship gemini 1.57, claude 1.49; after, 13:02 UTC, load
// 2.0: sample 1.47 (hook 2035 us, /bin/true 1386 us), walker-heavy 1.81
// (hook 2736 us, /bin/true 1512 us), ship gemini 1.46, claude 1.39.
// Where the rest goes (timestamps in the daemon, load ~10, medians): from
// its accept to the answer written the daemon takes ~310 us for the sample
// (the peer's process chain from /proc 118 us, the event's decode and
// admission 48, the judges 66, notices and the recording hand-off, which
// wakes the recorder, 54, the write 14) and ~660 us for the walker-heavy
// frame (162 / 106 / 255 / 80 / 43; three quarters of its judges' time is
// the scope judge mapping the command to records); the hook's shell
// analysis of the walker-heavy line takes ~300 us cold (~140 us on a second
// call in the same process) and its program resolution ~200-260 us (45 PATH
// stat calls, the program words' own walk, realpath). Against a stub
// answering at once the hook's whole exchange is ~70 us.
// The hook connecting (one attempt, no wait) before it analyses the command,
// so that the daemon's accept, its wake-up and its reading of the peer's
// process chain run while the hook analyses; the dial after the analysis
// still decides every failure. Old and new hook alternated against one
// daemon, 13:07 UTC, load 0.5 to 1.3: sample 1908 against 1634 us and 1970
// against 1715 us, walker-heavy 2707 against 2363 us and 2604 against
// 2342 us, gemini ship 2224 against 1947 us (/bin/true 1332 to 1533 us). A
// spin of the daemon's frame read (the frame now comes after the connection)
// gave nothing measurable: not kept.
// All of it (commit 889812c), this benchmark, 13:14 UTC, load 0.6 to 0.8,
// two runs (RelWithDebInfo): sample 1.39 / 1.40 (hook 1884 / 2298 us,
// /bin/true 1359 / 1636 us), walker-heavy 1.70 / 1.64 (hook 1973 / 2494 us,
// /bin/true 1162 / 1517 us), ship gemini 1.39 / 1.37, claude 1.27 / 1.27.
// The 1.5x goal is met for the sample and both ship-path lines, not for
// the walker-heavy one (by ~0.15-0.2 of /bin/true): after its frame is
// sent the daemon still decodes it (~0.1 ms), maps the command for the scope
// judge (~0.25 ms) and hands it to recording before it answers, and the
// hook's own analysis and program resolution of that line take ~0.5 ms
// cold, most of it first touches of code and data and the PATH search.
// The daemon's side of a walker-heavy frame, profiled (perf, 2,000 runs of
// the hook against the built daemon, load 0.5 to 1): its serving thread
// takes ~0.75-0.9 ms of CPU a frame, most of it the kernel's (the peer's
// /proc records, accept, receive, close); of its user time the scope judge's
// mapping of the line is ~30%, the frame's decode ~10%, the recording
// hand-off's wake-up ~7%, and malloc and copies run through all of them.
// Cut: the mapper walks a line's wrappers as views of its segment (no copy
// per wrapper and keyword), compares keywords without a lowered copy, joins
// a segment's text only for its own record, and the sensitivity floor
// compares home paths in place; a record's tokens are checked and lowered by
// one table look-up a byte and copied once; the event's field tables (and
// those of its command words) are built once per thread instead of per frame
// and word; the shell tokeniser appends a run of plain bytes at once.
// Instructions (callgrind, bench/hook_verdict_bench.cc): mapping the
// walker-heavy line 233 down to 185 thousand, decoding a frame with 24
// command words 328 down to 247 thousand. Daemons of before (A) and after
// (B, without the tokeniser's change) side by side, the same hook against
// each in turn with /bin/true, 800 rounds, order swapped, 2026-12-27 13:40
// UTC, load 0.8 to 0.9: the serving thread's CPU a frame
// A 888 / 801 us, B 866 / 752 us; the whole daemon's A 1693 / 1519 us, B
// 1644 / 1459 us; the hook's wall time A 3487 / 2999 us, B 3416 / 2973 us,
// /bin/true 2129 / 1880 us (this driver spawns from Python: its /bin/true is
// slower than the benchmark's). Every answer the same. The gain (~20-50 us
// of the daemon's CPU) is within the spread of a whole run's wall time.
// This benchmark after (RelWithDebInfo), 13:46 UTC, load 0.5 to 0.7: sample
// 1.46 (hook 1827 us, /bin/true 1253 us), walker-heavy 1.62 (hook 1902 us,
// /bin/true 1171 us): the walker-heavy line still misses 1.5x.
// Where a run goes now (timestamps in the hook and in the daemon's serving
// thread, both on the monotonic clock, medians of 300 runs, 2026-12-27 14:55
// UTC, quiet machine, /bin/true 1064 us): from the spawn to the hook's main
// ~680 us and from its exit to the parent's wait ~200 us, as for a trivial
// static program (a static-pie "return 0" takes 0.77-0.82 x /bin/true as a
// whole); the hook's own part of a walker-heavy run ~1000 us: payload and
// event 80, path inference 40, connect 50, shell analysis 230, program
// resolution 135 (36 of its ~45 file-system calls are PATH misses; with
// PATH=/usr/bin alone the step takes half), frame 20, write 30, answer 350.
// Of the answer the daemon's slot took ~290 us after the frame arrived
// (waking 20, decode 50, admission 5, judges 155, recording hand-off 36,
// write 9). For the sample the daemon's accept (its acceptor woke ~70 us
// after the connect), the peer's credential and /proc record (50 us) and
// its process chain (90 us) came after the frame was already there.
// Changes, each alternated old against new in one loop (300 runs each):
//   the slot reads a frame that has not come yet without sleeping for up to
//   1 ms (at most two slots at once), so the hook's write wakes no one:
//   walker-heavy 1.71 / 1.68 / 1.71 against 1.65 / 1.66 / 1.68 and 1.64 /
//   1.65 / 1.73 against 1.61 / 1.57 / 1.68 (load 1 to 5);
//   the hook connects as soon as its payload is read (not after decoding
//   the call and inferring its paths), so the daemon's accept and the
//   caller's chain run while the hook decodes: sample 1.29 / 1.28 / 1.28
//   against 1.19 / 1.17 / 1.19 (load 8.6), 1.38 / 1.36 against 1.21 / 1.20
//   (load 15); walker-heavy unchanged;
//   the daemon's serving path (one parse of the frame, the field decoder
//   without a call wrapper per field, the drain woken after the verdict
//   write, the mapper's and the records' copies; bench/hook_verdict_bench.cc
//   has the instruction counts): 549 down to 403 thousand instructions a
//   walker-heavy frame, 75-95 us a run;
//   the shell analysis (bench/shellwords_bench.cc has the counts): the
//   walker-heavy line 473 down to 363 thousand instructions, 365 down to 259
//   allocations; that hook against the one before, the same daemon, load 2:
//   walker-heavy 1.68 / 1.68 against 1.59 / 1.58;
//   inferpaths' program words (a text's segments tokenised once, runs of
//   bytes appended at once): 78 down to 57 thousand instructions.
// Tried and not kept: PATH directories opened once and searched with
// fstatat on the descriptor (1.63 / 1.61 / 1.63 against 1.65 / 1.60 / 1.61;
// the opens cost what the shorter lookups save); the heap and stack
// populated at start in one call (MADV_POPULATE_WRITE: 40-80 us slower than
// taking the faults); the lookups on a thread of their own while the
// command is parsed (a new thread here starts anywhere from 50 us to 3 ms
// later, and its creation costs the caller 40-110 us).
// All of it (merged tree, RelWithDebInfo), this benchmark, 2026-12-27
// 16:00 UTC, load 1.6 to 1.2, nine runs: sample 1.24 / 1.39 / 1.16 / 1.49 /
// 1.36 / 1.45 / 1.35 / 1.21 / 1.31 (four more in one process: 1.28 / 1.33 /
// 1.25 / 1.33); walker-heavy 1.51 / 1.41 / 1.65 / 1.60 / 1.61 / 1.81 / 1.62
// / 1.50 / 1.47; ship gemini 1.30 / 1.33 / 1.27 / 1.25 / 1.24 / 1.43 / 1.28
// / 1.33 / 1.34, claude 1.17 / 1.20 / 1.17. The sample and ship lines meet
// 1.5x in every run; the walker-heavy line meets it in some runs and not in
// most: its analysis (~360 thousand instructions cold), its ~45 file-system
// calls and the daemon's mapping of the line for the scope judge (~180
// thousand instructions) remain on its way.
// What a process start costs before any of the hook's own code, 2026-12-27
// 17:04 UTC (load 10, 300 alternated runs each, no daemon): /bin/true 1026
// us, a static-pie C "return 0" 829 us, the same without the C library (a
// bare _start that exits) 236 us. The C library's start-up is the ~0.6 ms
// between them, most of it its probes of the CPU and its caches (CPUID traps
// on this virtual machine; AMD's cache query alone is a tenth of a
// walker-heavy run's samples), which /bin/true pays in its loader too:
// whatever the hook does is on top of
// ~0.8 x /bin/true. Faults of a walker-heavy run without a daemon: 98
// against the "return 0"'s 46 (relocated constants and data ~25 pages, heap
// 13, stack 9, the rest text). Without the answer spin the hook's CPU
// time is ~1.4 x /bin/true's and the daemon's answer adds 0.15-0.25.
// Tried here and not kept: the hook built for size (-Os: text 4.30 down to
// 3.19 MB, 2087 against 2029 us a run, slower); the daemon confined to two
// CPUs and the benchmark to the others (no change beyond the spread);
// the daemon with a single malloc arena (no change); the hook blocking for
// the answer instead of spinning (1989 / 1866 / 2083 against 1898 / 1841 /
// 2030 us).
// With the daemon's serving path at 346 thousand instructions a walker-heavy
// frame (bench/hook_verdict_bench.cc), this benchmark, 18:01 UTC, load 1.2,
// six runs: sample 1.23 / 1.27 / 1.32 / 1.34 / 1.36 / 1.50, walker-heavy
// 1.55 / 1.60 / 1.66 / 1.69 / 1.74 / 1.75; ship gemini 1.33 / 1.29 / 1.25,
// claude 1.25 / 1.18 / 1.21. The walker-heavy line still misses 1.5x.
// This machine's page cache holds a file in large pages where it was written
// in large pieces, and the kernel maps a program's code with one 2 MiB page
// where such a page lines up with a 2 MiB boundary of the code's segment
// (FilePmdMapped in the running hook's smaps). The hook's segments now start
// on 2 MiB boundaries and static_link.sh copies the image in 16 MiB writes,
// so the code of a run (hot_symbols.txt orders it into the first 910 KiB)
// comes with one fault: faults of a walker-heavy run 81 down to 66 (a
// static-pie "return 0" takes 31, /bin/true 51). Alternated with the same
// image as before (4 KiB segments), fresh copies, 300 runs each, 19:47 UTC,
// load 0.4: walker-heavy 1.48 / 1.52 / 1.45 against 1.43 / 1.46 / 1.41.
// The build output as it was (an hour old, its pages read back from disk in
// small pieces after other builds pushed them out) ran at 1.68 to 1.92 in
// the same loops: this benchmark runs the program file where the build
// left it, so its figures also depend on how long ago that was linked.
// Measured here and not kept: the daemon's code in 2 MiB pages as well (its
// mapping of the walker-heavy line 118-135 against 122-127 us: no change);
// reading standard input and the account file into the result's own room
// instead of a stack buffer (faults unchanged). Where the rest goes, with a
// hook that exits at the top of main running alongside a static-pie C
// program doing the same: both start and end alike (spawn to main ~0.8 ms,
// exit to the parent's wait ~0.2 ms, 51 against 32 faults, the image's
// relocated constants most of the difference), so what the hook adds is its
// main: ~0.7 x /bin/true for the walker-heavy payload, of which the answer
// ~30% (the daemon's serving of the frame, its mapping of the line for the
// scope judge ~120 us cold against 29 us in a warm loop), the shell
// analysis ~25%, the program resolution ~16% (36 PATH misses of a
// thirteen-entry PATH), the early connection ~7% (connect(2) takes ~15 us
// to a socket that nobody waits on and ~50 us when it wakes the daemon's
// accepting thread). An anonymous page's first touch costs ~2.5 us here.
// This benchmark after (RelWithDebInfo), 19:48 to 19:58 UTC, load 0.4 to
// 0.9, 26 runs: walker-heavy 1.22 / 1.30 / 1.34 / 1.38 / 1.39 / 1.42 /
// 1.44 / 1.44 / 1.46 / 1.47 / 1.47 / 1.47 / 1.48 / 1.48 / 1.49 / 1.49 /
// 1.51 / 1.51 / 1.51 / 1.51 / 1.52 / 1.53 / 1.58 / 1.61 / 1.68 / 2.03
// (median 1.48, 16 of 26 within 1.5x); sample 1.00 to 1.31; ship gemini
// 1.11 to 1.26, claude 1.06 to 1.18.
// After a fresh-clone CI build had filled the memory (the page cache down
// to 375 MiB), the hook's code was no longer in a large page
// (FilePmdMapped 0: the file read back in readahead-sized pieces), and this
// benchmark gave walker-heavy 1.64 to 1.80 (sample 1.31 to 1.44). Linked
// again (20:29 UTC, load 0.7 to 2): walker-heavy 1.53 / 1.74 / 1.50 / 1.40
// / 1.51, sample 1.11 to 1.39, ship gemini 1.16 to 1.24, claude 1.10 to
// 1.18.
// The analyser's tables without a pointer (internal/shellwords/tables.h:
// texts as offsets into one character pool, the sets as runs of its name
// pool), so the constant moves out of the relocated data: that data 74
// down to 57 KiB (19 pages down to 14), instructions of a walker-heavy run
// without a daemon 507 down to 496 thousand (the relocation 56 down to 46),
// faults 66 down to 62. Alternated with the image before, three rounds
// each (20:44 UTC, load 2 to 5): 1.50 / 1.58 / 1.58 against 1.59 / 1.53 /
// 1.32, within the spread of a run.
// After one more fresh-clone CI build (page cache down to 207 MiB, the
// hook's code again not in a large page), 21:04 UTC, load 0.6, six runs:
// walker-heavy 1.62 to 1.75, sample 1.25 to 1.37, ship gemini 1.26 to 1.34,
// claude 1.23 to 1.28. Linked again, 21:06 UTC: walker-heavy 1.54 / 1.55 /
// 1.57 / 1.62 / 1.57 / 1.50, sample 1.15 to 1.26, ship gemini 1.11 to 1.18,
// claude 1.05 to 1.10. The walker-heavy line meets 1.5x only while the
// hook's code is held in a large page, and not in every run then.
// BM_HookVsTrueTestDaemonWalkerHeavy (the same payload against the test
// daemon, which answers at once) separates the hook's own part: 1.40 to
// 1.45 there against 1.49 to 1.61 against the built daemon (22:06 UTC,
// load 0.3, four runs). Timestamps in the daemon's serving thread (400
// frames, medians) put its part after the frame's arrival at ~310-350 us
// (decode 45-58, admission 10-16, judges 175-233 of which the scope judge's
// mapping of the line 105-126, the hand-off to recording 25-32, the write
// 14-22), while the slot had waited ~290-430 us for the frame (p10 ~200 us)
// since it was ready: the hook connects before it analyses its call. The
// same mapping run twice in a row took ~100 and then ~30-35 us: what the
// frame meets is cold caches. The slot now warms them while it waits
// (internal/hooklistener/prime.h): a frame not there 100 us after the slot
// is ready has the slot decode a stand-in frame and run the scope judge's
// mapping and checks over a stand-in call first (nothing recorded, counted
// or logged). Its part after the frame: decode 13-25, admission 5-9,
// judges 65-120, hand-off 12-24, write 8-13 us, ~225 down to ~110 us at
// the median (old and new daemons side by side against the same hook,
// 2026-12-27 22:17 UTC, load 1.3); the sample's frame comes too soon to be
// warmed for. The hook's wall time in the same loops: walker-heavy 1.63
// against 1.41, 1.54 against 1.47, 1.56 against 1.48 (the spread of a run
// is ~0.05). This benchmark after (RelWithDebInfo, the hook's code in a
// large page), 22:41 UTC, load 0.6 to 0.9, eight runs: walker-heavy 1.36 /
// 1.38 / 1.49 / 1.50 / 1.51 / 1.51 / 1.55 / 1.60 (median 1.505), sample 1.12
// to 1.34, ship gemini 1.14 to 1.27, claude 1.04 to 1.21. With the page
// cache's copy of the hook dropped first (read back in small pages), 22:27
// UTC: walker-heavy 1.43 to 1.76, median 1.64.
// Measured here and not kept: the hook marking its code (MADV_HUGEPAGE)
// before it first runs it, so that a copy dropped from the page cache is
// read back as one large page (that takes the code before main apart from
// the rest and 13 MiB of gaps against the kernel's read-around, 8 MiB
// here): the page came back, but the runs were no faster (walker-heavy
// 1.49 to 1.84), the C library's functions then lying outside it; asking
// the kernel to collapse the code into a large page (MADV_COLLAPSE) costs
// 1.5 to 10 ms a call here; the hook built with profile feedback from the
// three payloads (-fprofile-use): walker-heavy 1.43 / 1.45 / 1.40 against
// 1.40 / 1.46 / 1.42 for the same hook without, CPU time alike; a stand-in
// line with a function, a loop, a nested shell and a runner: the mapping
// 60-66 against 66-72 us, within the spread.
// Beside these runs the daemon's approval broker no longer wakes every
// 5 ms to look at its timers (200 wake-ups a second of an idle daemon); its
// ticker sleeps until the next timer or sweep.
// The order of the runs (bench/hook_process.h RoundOrder): every figure
// above took each round's programs in a fixed order (/bin/true, then the
// hook). Two runs of /bin/true taken so gave medians 0.81 to 1.33 apart from
// one run of this loop to the next (six runs of 400 rounds each, 2026-12-28):
// the scheduler places consecutive children on CPUs in a period of two (a
// round's first child ran on the CPU of the round before's first 359 times
// in 399, the two children mostly on different CPUs), and the CPUs of this
// virtual machine do not run alike. Each round's programs
// now run in a shuffled order: the same two runs of /bin/true, 0.98 to 1.02
// apart. The figures before this point carry that error (it is where most of
// their spread between runs came from).
// With the shuffled order, the path search building its probes without
// cleaning each one again and the path tokeniser classing bytes by a table
// (15 thousand instructions fewer a walker-heavy run), RelWithDebInfo, the
// hook's code in a large page, 2026-12-28 01:13 UTC, load 0.8 to 1.0, ten
// runs: walker-heavy 1.41 / 1.42 / 1.44 / 1.45 / 1.46 / 1.47 / 1.48 / 1.48 /
// 1.49 / 1.51 (median 1.46), sample 1.12 to 1.35, ship gemini 1.10 to 1.19,
// claude 1.13 to 1.23. Over all 54 runs of this build's walker-heavy line
// (00:45 to 01:13 UTC, some beside other measurements): 1.39 to 1.60,
// median 1.47, 44 of them within 1.5x.
// These figures hold while the page cache keeps the hook's file as it was
// written (static_link.sh copies it in 16 MiB pieces). After a fresh-clone
// CI run emptied the page cache (01:25 UTC) the file was read back in small
// pieces: walker-heavy 1.67 / 1.71; with its first 2 MiB of code collapsed
// into one large page again (MADV_COLLAPSE from another process) 1.51 to
// 1.58, the test daemon's line 1.43 to 1.48; with the file written again in
// one pass 1.46 to 1.53, the test daemon's 1.37 to 1.42. The read-only data
// in small pieces costs as well as the code, so keeping the code alone in a
// large page does not get the whole way back.
// The daemon now does that itself (internal/hooklistener/program_pages.h):
// once a hook program's frame is served, a thread of the listener collapses
// that program's code and constants into large pages of the page cache (the
// 2 MiB pieces of its read-only segments; a root-owned file nobody else may
// write, at most every 10 s a file, again after 1 s where the kernel had no
// large page at hand). The first runs after the file was read back in small
// pieces are slow, the later ones are not. The hook file written in 4 KiB
// pieces (so its page cache is in small pages) and this benchmark run right
// after, five runs each, 2026-12-28 01:58 UTC, load 2 to 4: the daemon
// before walker-heavy 1.64 to 1.74 (the file still in small pages after),
// with it 1.45 / 1.46 / 1.47 / 1.47 / 1.49 (in a large page after); the file
// written in 16 MiB pieces: 1.43 / 1.46 / 1.47 / 1.49 / 1.50; sample 1.19 to
// 1.26, ship gemini 1.09 to 1.17, claude 1.13 to 1.22 in both.
// Where a walker-heavy run's time goes now (timestamps in the hook, medians
// of 600 runs in a shuffled order against the built daemon): read the
// payload 31 us, connect 48, decode the call and infer its paths 77, shell
// analysis 185, program resolution 147, frame 22, write 9, answer 118,
// verdict output 15; the daemon's part after the frame ~135 us (decode 21,
// admission 6, the scope judge's mapping of the line 55, its session and
// permission checks 15, the recording hand-off and notices 18, write 11).
// The same analysis run again in the same process takes 81 and then 56 us:
// two thirds of its first run are the first execution of its code and data
// in a new process, not its instruction count.
// Measured here (each in a shuffled order against the same build) and not
// kept: a small-block allocator for the hook (a bump arena with lists per
// size: 10% fewer instructions, the same wall time within 0.01); the hook's
// read-only data padded to 2 MiB so that it too maps as one large page (7
// faults fewer, no faster: faults of file pages already in the page cache
// cost little here, faults of new anonymous pages ~2.2 us each); the hook's
// code prefetched at start (no change); the hook without address-space
// randomisation (no change); the daemon with two slots instead of 256, so
// that the same two threads serve every frame (its part after the frame
// unchanged); warming the serving path again every 150 us while a frame is
// on its way (unchanged); the daemon's malloc limited to two arenas with no
// trimming (unchanged); a pause of 1 or 3 us between the spinning reads of
// both ends (unchanged); the daemon's slot not spinning on its frame read
// (walker-heavy 1.46 against 1.50 at the median: the spin stays).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/hook_process.h"
#include "bench/walker_heavy.h"
#include "internal/hookpipe/hookpipe.h"
#include "pkg/hookwire/frame.h"

extern char** environ;

namespace {

using tovra::bench::Median;
using tovra::bench::MicrosOf;
using tovra::bench::RunOnce;

std::string Payload() {
  std::ifstream f(std::string(TOVRA_HOOK_TESTDATA) + "/sample-pretooluse.json");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The sample payload with the walker-heavy command.
std::string WalkerHeavyPayload() {
  const std::string quoted = tovra::bench::WalkerHeavyLineJSON();
  std::string payload = Payload();
  const std::string sample = "\"echo hello > out.txt\"";
  const auto at = payload.find(sample);
  if (at == std::string::npos) std::abort();
  return payload.replace(at, sample.size(), quoted);
}

struct Daemon {
  std::unique_ptr<tovra::hookpipe::Listener> listener;
  std::thread thread;
  explicit Daemon(const std::string& path) {
    listener = std::move(*tovra::hookpipe::Listener::Listen(path));
    thread = std::thread([this] {
      const std::string v = R"({"version":1,"mode":"enforce","decision":"allow"})";
      while (true) {
        auto c = listener->Accept();
        if (!c) return;
        (void)tovra::hookwire::ReadFrame(**c);
        (void)(*c)->Write(std::span<const char>(tovra::hookwire::FrameHeader(v.size())));
        (void)(*c)->Write(std::span<const char>(v));
      }
    });
  }
  ~Daemon() {
    (void)listener->Close();
    thread.join();
  }
};

std::string TempDir() { return tovra::bench::RunTempDir("hookbench"); }

void BM_BinTrue(benchmark::State& state) {
  const std::string payload = Payload();
  for (auto _ : state) RunOnce({"/bin/true"}, payload);
}
BENCHMARK(BM_BinTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HookAgainstDaemon(benchmark::State& state) {
  const std::string payload = Payload();
  const std::string sock = TempDir() + "/hook.sock";
  Daemon daemon(sock);
  for (auto _ : state) RunOnce({TOVRA_HOOK_BINARY, "--claude", "--enforce", "--socket", sock}, payload);
}
BENCHMARK(BM_HookAgainstDaemon)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The walker-heavy payload against the test daemon, which answers at once,
// alternated with /bin/true: the hook's own part of that line without the
// built daemon's serving of the frame.
void BM_HookVsTrueTestDaemonWalkerHeavy(benchmark::State& state) {
  const std::string sock = TempDir() + "/hook-walker.sock";
  Daemon daemon(sock);
  const std::vector<std::string> hook{TOVRA_HOOK_BINARY, "--claude", "--enforce", "--socket", sock};
  (void)tovra::bench::AlternateMedians(state, {"/bin/true"}, hook, WalkerHeavyPayload(), "true_us", "hook_us");
}
BENCHMARK(BM_HookVsTrueTestDaemonWalkerHeavy)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(400);

void BM_HookNoDaemon(benchmark::State& state) {
  const std::string payload = Payload();
  const std::string sock = TempDir() + "/missing.sock";
  for (auto _ : state) RunOnce({TOVRA_HOOK_BINARY, "--claude", "--enforce", "--socket", sock}, payload);
}
BENCHMARK(BM_HookNoDaemon)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One daemon for every run of these benchmarks, stopped at exit.
tovra::bench::RealDaemon& SharedRealDaemon() {
  static tovra::bench::RealDaemon daemon(TempDir() + "/real", TOVRA_BINARY);
  return daemon;
}

// /bin/true and the hook against the running daemon, alternated in each
// iteration so that both meet the same load; the counters are the medians
// over all iterations and their ratio.
void HookVsTrueRealDaemon(benchmark::State& state, const std::string& payload) {
  tovra::bench::RealDaemon* daemon = &SharedRealDaemon();
  if (!daemon->Running()) {
    state.SkipWithError("the daemon did not start");
    return;
  }
  const std::vector<std::string> hook{TOVRA_HOOK_BINARY, "--claude", "--enforce", "--socket", daemon->socket};
  std::vector<double> t_hook =
      tovra::bench::AlternateMedians(state, {"/bin/true"}, hook, payload, "true_us", "hook_us").measured;
  std::sort(t_hook.begin(), t_hook.end());
  state.counters["hook_p90_us"] = t_hook.empty() ? 0 : t_hook[t_hook.size() * 9 / 10];
  state.counters["hook_max_us"] = t_hook.empty() ? 0 : t_hook.back();
}

void BM_HookVsTrueRealDaemon(benchmark::State& state) { HookVsTrueRealDaemon(state, Payload()); }
BENCHMARK(BM_HookVsTrueRealDaemon)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(400);

void BM_HookVsTrueRealDaemonWalkerHeavy(benchmark::State& state) { HookVsTrueRealDaemon(state, WalkerHeavyPayload()); }
BENCHMARK(BM_HookVsTrueRealDaemonWalkerHeavy)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(400);

// The ship path beside the Claude Code path: Gemini CLI's BeforeTool
// through --platform gemini-cli --shape gemini, /bin/true and the Claude Code
// sample alternated in each iteration against the running daemon; medians
// and the ship path's ratio to /bin/true.
void BM_GeminiShipVsTrueAndClaudeRealDaemon(benchmark::State& state) {
  tovra::bench::RealDaemon* daemon = &SharedRealDaemon();
  if (!daemon->Running()) {
    state.SkipWithError("the daemon did not start");
    return;
  }
  const std::string claude_payload = Payload();
  const std::string gemini_payload =
      R"({"session_id":"549553c1-0ef4-4e8a-a862-fbd94380e717","cwd":"/tmp","hook_event_name":"BeforeTool",)"
      R"("timestamp":"2026-12-27T00:12:15.413Z","tool_name":"run_shell_command",)"
      R"("tool_input":{"command":"echo hello > out.txt","description":"Run the command the test asked for"}})";
  const std::vector<std::string> claude{TOVRA_HOOK_BINARY, "--claude", "--enforce", "--socket", daemon->socket};
  // The same scope flag as the Claude Code run (none), so that the daemon
  // admits both alike.
  const std::vector<std::string> gemini{TOVRA_HOOK_BINARY, "--platform", "gemini-cli", "--shape", "gemini",
                                        "--enforce", "--socket", daemon->socket};
  std::vector<double> t_true, t_claude, t_gemini;
  tovra::bench::RoundOrder order;
  for (auto _ : state) {
    for (const std::size_t k : order.Next(3)) {
      if (k == 0) t_true.push_back(MicrosOf({"/bin/true"}, gemini_payload));
      if (k == 1) t_gemini.push_back(MicrosOf(gemini, gemini_payload));
      if (k == 2) t_claude.push_back(MicrosOf(claude, claude_payload));
    }
  }
  const double m_true = Median(t_true), m_gemini = Median(t_gemini), m_claude = Median(t_claude);
  state.counters["true_us"] = m_true;
  state.counters["gemini_us"] = m_gemini;
  state.counters["claude_us"] = m_claude;
  state.counters["gemini_ratio"] = m_true > 0 ? m_gemini / m_true : 0;
  state.counters["claude_ratio"] = m_true > 0 ? m_claude / m_true : 0;
}
BENCHMARK(BM_GeminiShipVsTrueAndClaudeRealDaemon)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(300);

}  // namespace

int main(int argc, char** argv) {
  // /bin/true exits without reading its stdin.
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
