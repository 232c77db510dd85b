# Dependencies of the Windows build (mingw-w64). Debian ships no mingw builds
# of libcurl, OpenSSL or Brotli: HTTPS goes through WinHTTP, SHA-256 through
# BCrypt and data protection through DPAPI. nlohmann/json is header-only and
# serves both builds; its headers are reached through a folder that holds
# only them, so the cross compiler never sees the rest of the build machine's
# include folder.
find_package(Threads REQUIRED)
enable_language(RC)

find_path(ZELK_NLOHMANN_ROOT nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT ZELK_NLOHMANN_ROOT)
  message(FATAL_ERROR "nlohmann/json headers not found (install nlohmann-json3-dev)")
endif()
set(ZELK_THIRD_PARTY_INCLUDE "${CMAKE_BINARY_DIR}/third_party/include")
file(MAKE_DIRECTORY "${ZELK_THIRD_PARTY_INCLUDE}")
if(NOT EXISTS "${ZELK_THIRD_PARTY_INCLUDE}/nlohmann")
  file(CREATE_LINK "${ZELK_NLOHMANN_ROOT}/nlohmann" "${ZELK_THIRD_PARTY_INCLUDE}/nlohmann" SYMBOLIC)
endif()
add_library(zelk_nlohmann_json INTERFACE)
target_include_directories(zelk_nlohmann_json SYSTEM INTERFACE "${ZELK_THIRD_PARTY_INCLUDE}")
add_library(nlohmann_json::nlohmann_json ALIAS zelk_nlohmann_json)

# The build-time tools run on the build machine: a Linux build provides them.
set(ZELKCHAT_HOST_TOOLS_DIR "" CACHE PATH "Folder holding the build machine's zelk_embed_assets")
find_program(ZELK_EMBED_ASSETS_TOOL zelk_embed_assets PATHS "${ZELKCHAT_HOST_TOOLS_DIR}" NO_DEFAULT_PATH
             NO_CMAKE_FIND_ROOT_PATH)
if(NOT ZELK_EMBED_ASSETS_TOOL)
  message(FATAL_ERROR "zelk_embed_assets not found: set ZELKCHAT_HOST_TOOLS_DIR to a Linux build's tools folder")
endif()

# Self-contained executables: Wine and users need no mingw run-time DLLs.
add_link_options(-static)
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
