# bench_code_tools: the code index and search against ctags and rg, the line diff against GNU diff,
# git_status against git status (run by scripts/bench-code-tools).
add_executable(bench_code_tools bench_code_tools.cpp)
target_link_libraries(bench_code_tools PRIVATE vyr_code_tools)
