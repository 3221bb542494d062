# Every host name the program and its page use, in one place. The content security policy, the
# cloud commands, the updater and the page's defaults all read these settings; nothing else in the
# build spells a host name.
#
# Addresses are https://host (optionally :port), with no path and no trailing "/"; the update host
# and the maker's domain are bare host names (the policy adds the schemes and the "*." itself).
set(VYR_CLOUD_API_URL "https://api.halden.example" CACHE STRING "The maker's cloud API")
set(VYR_WEB_APP_URL "https://app.halden.example" CACHE STRING "The maker's web application")
set(VYR_UPDATE_HOST "updates.halden.example" CACHE STRING "The maker's update host (https and wss)")
set(VYR_MAKER_DOMAIN "halden.example" CACHE STRING "The maker's domain (images from its subdomains)")
set(VYR_HOME_PAGE_URL "https://halden.example" CACHE STRING "The maker's home page")
set(VYR_GEMINI_API_URL "https://generativelanguage.googleapis.com" CACHE STRING "Google Gemini API")
set(VYR_GOOGLE_IDENTITY_URL "https://identitytoolkit.googleapis.com" CACHE STRING "Google identity service")
set(VYR_FIRESTORE_URL "https://firestore.googleapis.com" CACHE STRING "Google Firestore")
set(VYR_OPENAI_API_URL "https://api.openai.com" CACHE STRING "OpenAI API")
set(VYR_ANTHROPIC_API_URL "https://api.anthropic.com" CACHE STRING "Anthropic API")
set(VYR_GROQ_API_URL "https://api.groq.com" CACHE STRING "Groq API")

set(VYR_HOST_URL_SETTINGS VYR_CLOUD_API_URL VYR_WEB_APP_URL VYR_HOME_PAGE_URL VYR_GEMINI_API_URL
  VYR_GOOGLE_IDENTITY_URL VYR_FIRESTORE_URL VYR_OPENAI_API_URL VYR_ANTHROPIC_API_URL VYR_GROQ_API_URL)
set(VYR_HOST_NAME_SETTINGS VYR_UPDATE_HOST VYR_MAKER_DOMAIN)

foreach(url IN LISTS VYR_HOST_URL_SETTINGS)
  if(NOT ${url} MATCHES "^https://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$")
    message(FATAL_ERROR "${url} must be https://host with no path and no trailing /, not '${${url}}'")
  endif()
endforeach()
foreach(host IN LISTS VYR_HOST_NAME_SETTINGS)
  if(NOT ${host} MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
    message(FATAL_ERROR "${host} must be a bare host name, not '${${host}}'")
  endif()
endforeach()

# Gives a target every host setting as a string macro of the same name (VYR_OPENAI_API_URL="…").
function(vyr_host_definitions target scope)
  foreach(setting IN LISTS VYR_HOST_URL_SETTINGS VYR_HOST_NAME_SETTINGS)
    target_compile_definitions(${target} ${scope} ${setting}="${${setting}}")
  endforeach()
endfunction()
