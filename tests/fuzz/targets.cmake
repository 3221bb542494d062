# The fuzz targets: "name:lib1,lib2" builds name_fuzz.cpp into fuzz_name, seeded from corpus/name/.
set(VYR_FUZZ_TARGETS
  "command_args:vyr_dispatch,vyr_core_commands,vyr_state"
  "ai_config:vyr_state"
  "code_block:vyr_state"
)
