# bench_execute_code: execute_code through the dispatcher against a bare spawn of the same
# interpreter (run by scripts/bench-code-runner).
add_executable(bench_execute_code bench_execute_code.cpp)
target_link_libraries(bench_execute_code PRIVATE vyr_workspace_tools)
