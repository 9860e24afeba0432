set(BENCH_DEPS_log_bench tovra::log tovra::logthrottle)
