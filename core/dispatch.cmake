# vyr_json: typed reading of parsed JSON values and the reader error texts.
find_package(nlohmann_json 3.11 REQUIRED)
add_library(vyr_json STATIC json_read.cpp)
target_link_libraries(vyr_json PUBLIC vyr_base nlohmann_json::nlohmann_json)

# vyr_dispatch: the command table, argument readers, registry, worker pool and dispatcher.
add_library(vyr_dispatch STATIC command_table.cpp command_args.cpp command_registry.cpp invoke.cpp
  worker_pool.cpp dispatcher.cpp)
target_link_libraries(vyr_dispatch PUBLIC vyr_state vyr_json vyr_base Threads::Threads)

# vyr_core_commands: the settings, status and capability commands.
add_library(vyr_core_commands STATIC settings_commands.cpp status_commands.cpp core_commands.cpp)
target_link_libraries(vyr_core_commands PUBLIC vyr_dispatch vyr_state vyr_platform)

# The desktop program.
add_executable(vyr_desktop main.cpp)
target_link_libraries(vyr_desktop PRIVATE vyr_core_commands)
