# vyr_state: AppState and its pieces, the broadcast channel, AppError, the fenced-code extractor and
# its regex wrapper, the at-rest cipher and the AI configuration file.
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)

add_library(vyr_state STATIC
  ai_brain_config.cpp
  ai_config_file.cpp
  ai_config_reader.cpp
  app_config.cpp
  app_error.cpp
  app_paths.cpp
  app_state.cpp
  atomic_file.cpp
  base64.cpp
  broadcast.cpp
  cipher_secret.cpp
  code_block.cpp
  records_json.cpp
  regex.cpp
  secret_cipher.cpp)
vyr_host_definitions(vyr_state PRIVATE)
target_link_libraries(vyr_state
  PUBLIC vyr_base vyr_json nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE vyr_platform OpenSSL::Crypto ICU::uc PkgConfig::PCRE2)
