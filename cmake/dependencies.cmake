# Every dependency comes from Debian 12 packages (scripts/setup.sh installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)                          # ZLIB::ZLIB
find_package(nlohmann_json 3.11 CONFIG REQUIRED)     # nlohmann_json::nlohmann_json
find_package(CURL REQUIRED)                          # CURL::libcurl
find_package(OpenSSL REQUIRED)                       # OpenSSL::Crypto
find_package(PNG REQUIRED)                           # PNG::PNG
find_package(JPEG REQUIRED)                          # JPEG::JPEG
find_package(libjpeg-turbo CONFIG REQUIRED)          # libjpeg-turbo::turbojpeg
find_package(GIF 5 REQUIRED)                         # GIF::GIF
find_package(draco CONFIG REQUIRED)                  # draco::draco_static
find_package(meshoptimizer CONFIG REQUIRED)          # meshoptimizer::meshoptimizer
find_package(assimp CONFIG REQUIRED)                 # assimp::assimp
pkg_check_modules(WEBP   REQUIRED IMPORTED_TARGET libwebp libwebpdemux libwebpmux)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)   # libzip's CMake config is broken on Debian 12
pkg_check_modules(IDN2   REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(ISAL   REQUIRED libisal)       # headers only: the library is opened on first use

if(TANDREL_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)                # GTest::gtest, GTest::gtest_main, GTest::gmock
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)  # compiled lib; flags come from its .pc
endif()
if(TANDREL_BUILD_BENCH)
  find_package(benchmark CONFIG REQUIRED)            # benchmark::benchmark
endif()
