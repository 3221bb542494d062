# The fuzz targets: "name:lib1,lib2" builds name_fuzz.cpp into fuzz_name, seeded from corpus/name/.
set(VYR_FUZZ_TARGETS)
