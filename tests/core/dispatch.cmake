vyr_gtest(NAME core_json_read_test SOURCES json_read_test.cpp LIBS vyr_json)
vyr_gtest(NAME core_dispatch_test
  SOURCES command_table_test.cpp command_args_test.cpp dispatcher_test.cpp
  LIBS vyr_dispatch vyr_core_commands)
vyr_gtest(NAME core_commands_test SOURCES core_commands_test.cpp LIBS vyr_core_commands)
vyr_gtest(NAME core_desktop_start_test SOURCES desktop_start_test.cpp LIBS vyr_platform)
target_compile_definitions(core_desktop_start_test PRIVATE VYR_DESKTOP_PROGRAM="$<TARGET_FILE:vyr_desktop>")
add_dependencies(core_desktop_start_test vyr_desktop)
