# Every outside library, found once. docs/DEPENDENCIES.md says why each was chosen.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS json)
find_package(tl-expected REQUIRED)
if(KELP_BENCH)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(FYAML REQUIRED IMPORTED_TARGET libfyaml)
pkg_check_modules(SPDLOG REQUIRED IMPORTED_TARGET spdlog)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
# zlib: the Claude web app's compressed chat frames; with the other two, the compressors of the
# HTTP client's loopback test servers.
find_package(ZLIB REQUIRED)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
# Brotli decoding: the settings pages for clients that do not accept Brotli.
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)

# libphonenumber: Debian's runtime library with headers unpacked by scripts/install-deps.sh
# (the -dev package cannot be installed beside Boost 1.81).
set(KELP_PHONENUMBER_INCLUDE ${PROJECT_SOURCE_DIR}/.deps/phonenumber/usr/include)
if(NOT EXISTS ${KELP_PHONENUMBER_INCLUDE}/phonenumbers/phonenumberutil.h)
  message(FATAL_ERROR "libphonenumber headers missing: run scripts/install-deps.sh")
endif()
add_library(kelp_phonenumber INTERFACE)
target_include_directories(kelp_phonenumber SYSTEM INTERFACE ${KELP_PHONENUMBER_INCLUDE})
target_link_libraries(kelp_phonenumber INTERFACE -l:libphonenumber.so.8)
