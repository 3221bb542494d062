# Tests of the code runner, runtime probe, workspace files, terminal sessions and Docker tools.
vyr_gtest(NAME tools_sandbox_test SOURCES sandbox_test.cpp LIBS vyr_workspace_tools)
vyr_gtest(NAME tools_runtime_probe_test SOURCES runtime_probe_test.cpp LIBS vyr_workspace_tools)
vyr_gtest(NAME tools_workspace_files_test SOURCES workspace_files_test.cpp LIBS vyr_workspace_tools)
vyr_gtest(NAME tools_terminal_test SOURCES terminal_test.cpp LIBS vyr_workspace_tools)
vyr_gtest(NAME tools_docker_test SOURCES docker_test.cpp LIBS vyr_workspace_tools)
vyr_gtest(NAME tools_workspace_registry_test SOURCES workspace_registry_test.cpp LIBS vyr_workspace_tools)
