# The libraries of the Windows build, as scripts/mingw-deps.sh leaves them: static
# OpenSSL, libzip, cpp-httplib, GoogleTest from their own prefixes, zlib from Debian's MinGW package,
# fmt and nlohmann-json as headers only.
if(NOT CLIENT_ROBOT_MINGW_PREFIXES)
  message(FATAL_ERROR "No Windows libraries yet: run scripts/build-windows.sh (or scripts/mingw-deps.sh)")
endif()

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto SSL)
# What static libcrypto calls in Windows itself (sockets, the certificate store, the
# system's random numbers).
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)

# The static zlib, not the import library of zlib1.dll beside it.
find_library(ZLIB_LIBRARY NAMES libz.a REQUIRED)
find_package(ZLIB REQUIRED)
find_path(LIBZIP_INCLUDE_DIR zip.h REQUIRED)
find_library(LIBZIP_LIBRARY zip REQUIRED)
add_library(libzip_static INTERFACE IMPORTED)
set_target_properties(libzip_static PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${LIBZIP_INCLUDE_DIR}
  # Without it zip.h declares every function as imported from a DLL.
  INTERFACE_COMPILE_DEFINITIONS ZIP_STATIC
  INTERFACE_LINK_LIBRARIES "${LIBZIP_LIBRARY};ZLIB::ZLIB;advapi32")

# cpp-httplib built without TLS and compression, so its header needs no switches.
find_path(CPP_HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
find_library(CPP_HTTPLIB_LIBRARY NAMES libhttplib.a REQUIRED)
add_library(cpp_httplib_static INTERFACE IMPORTED)
set_target_properties(cpp_httplib_static PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${CPP_HTTPLIB_INCLUDE_DIR}
  INTERFACE_LINK_LIBRARIES "${CPP_HTTPLIB_LIBRARY};ws2_32")

find_path(FMT_INCLUDE_DIR fmt/format.h REQUIRED)
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${FMT_INCLUDE_DIR}
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)

find_path(NLOHMANN_JSON_INCLUDE_DIR nlohmann/json.hpp REQUIRED)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${NLOHMANN_JSON_INCLUDE_DIR})
