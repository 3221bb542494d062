# Tests of the git tools, the line diff, ranged edits, the code index and the package tools.
vyr_gtest(NAME code_git_test SOURCES git_tools_test.cpp LIBS vyr_code_tools PkgConfig::LIBGIT2)
vyr_gtest(NAME code_diff_test SOURCES line_diff_test.cpp LIBS vyr_code_tools)
vyr_gtest(NAME code_edits_test SOURCES line_edits_test.cpp LIBS vyr_code_tools)
vyr_gtest(NAME code_index_test SOURCES code_index_test.cpp LIBS vyr_code_tools)
vyr_gtest(NAME code_package_test SOURCES package_tools_test.cpp LIBS vyr_code_tools)
vyr_gtest(NAME code_tools_registry_test SOURCES code_tools_registry_test.cpp LIBS vyr_code_tools)
