vyr_gtest(NAME core_state_test
  SOURCES ai_config_file_test.cpp ai_config_reader_test.cpp app_state_test.cpp broadcast_test.cpp
          cipher_test.cpp code_block_test.cpp locked_test.cpp records_test.cpp
  LIBS vyr_state vyr_platform)

# Known-answer vectors of the cipher, cross-checked with Python's cryptography module.
add_executable(cipher_vectors cipher_vectors.cpp)
target_link_libraries(cipher_vectors PRIVATE vyr_state)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME cipher_vectors_match_python
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/cipher_vectors_check.py $<TARGET_FILE:cipher_vectors>)
