# The fuzz targets: "name:lib1,lib2" builds name_fuzz.cpp into fuzz_name, seeded from corpus/name/.
set(VYR_FUZZ_TARGETS
  "command_args:vyr_ipc,vyr_app,vyr_ai_config"
  "ai_config:vyr_ai_config"
  "code_block:vyr_ai_brain"
  "tool_call:vyr_agents"
)
