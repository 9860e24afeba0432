set(BENCH_DEPS_log_bench tovra::log tovra::logthrottle)
set(BENCH_DEPS_drops_bench tovra::drops)
set(BENCH_DEPS_json_bench tovra::json)
set(BENCH_DEPS_enforcer_bench tovra::cloud)
