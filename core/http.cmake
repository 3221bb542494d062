# vyr_http: the program's one HTTP client over libcurl (http and https only).
find_package(CURL REQUIRED)
add_library(vyr_http STATIC ${CMAKE_CURRENT_LIST_DIR}/http_client.cpp)
target_link_libraries(vyr_http PUBLIC vyr_base PRIVATE CURL::libcurl)
