# vyr_app_context: the application context (identity, window, policy, spawn scope, updater settings,
# the embedded page, the icon). The desktop program joins it to the window shell.
if(NOT VYR_FUZZ)
  option(VYR_DEVELOPMENT "Load the page from the Vite dev server on http://localhost:1420 (never in CI or releases)" OFF)
  # Base64 of the two-line minisign public key that update packages are verified against.
  set(VYR_UPDATER_PUBLIC_KEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOUM4NzE1NjVCMjI4Q0Q5OApSV1NZelNpeVpSV0huRGtUbkw5SnpDZW9VK3ZORGVJcGRuekVCbjdCN3ZxckNldjF4SUZyRWpGRQo="
    CACHE STRING "The updater's public key (base64 of a minisign public key file, 152 characters)")
  string(LENGTH "${VYR_UPDATER_PUBLIC_KEY}" key_length)
  if(NOT key_length EQUAL 152)
    message(FATAL_ERROR "VYR_UPDATER_PUBLIC_KEY must be 152 characters of base64")
  endif()

  add_library(vyr_app_context STATIC app_context.cpp)
  target_link_libraries(vyr_app_context PUBLIC vyr_ui_assets vyr_base Threads::Threads)
  vyr_host_definitions(vyr_app_context PRIVATE)
  target_compile_definitions(vyr_app_context PRIVATE VYR_UPDATER_PUBLIC_KEY="${VYR_UPDATER_PUBLIC_KEY}")

  target_link_libraries(vyr_desktop PRIVATE vyr_app_context vyr_webview
    vyr_ai_brain_shell vyr_workspace_tools vyr_code_tools)
  if(VYR_DEVELOPMENT)
    target_compile_definitions(vyr_app_context PRIVATE VYR_DEV_SERVER_URL="http://localhost:1420")
  endif()
  if(VYR_BENCH)
    target_compile_definitions(vyr_desktop PRIVATE VYR_BENCH=1)
  endif()
endif()
