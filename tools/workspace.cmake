# vyr_workspace_tools: code runner, runtime probe, workspace files, terminal sessions, Docker tools.
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCRE2_WS REQUIRED IMPORTED_TARGET libpcre2-8)
add_library(vyr_workspace_tools STATIC
  tool_text.cpp
  sandbox.cpp
  runtime_probe.cpp
  tree_walk.cpp
  workspace_files.cpp
  terminal.cpp
  docker_tools.cpp
  workspace_tools.cpp)
target_link_libraries(vyr_workspace_tools
  PUBLIC vyr_dispatch vyr_state vyr_platform vyr_base
  PRIVATE PkgConfig::PCRE2_WS)
