# vyr_code_tools: git, the line diff, ranged edits, the code index and search, the package tools, and
# register_code_tools. The edits share the workspace resolver and the index shares the tree walker of
# vyr_workspace_tools.
find_package(PkgConfig REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
pkg_check_modules(LIBGIT2 REQUIRED IMPORTED_TARGET GLOBAL libgit2)
pkg_check_modules(PCRE2_CODE REQUIRED IMPORTED_TARGET libpcre2-8)
add_library(vyr_code_tools STATIC
  unicode_case.cpp
  git_tools.cpp
  line_diff.cpp
  line_edits.cpp
  glob.cpp
  code_index.cpp
  package_tools.cpp
  code_tools.cpp)
target_link_libraries(vyr_code_tools
  PUBLIC vyr_workspace_tools vyr_dispatch vyr_state vyr_platform vyr_base
  PRIVATE PkgConfig::LIBGIT2 PkgConfig::PCRE2_CODE ICU::uc)
