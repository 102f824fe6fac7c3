# Debian 12 packages the project builds against (scripts/bootstrap.sh installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(Protobuf REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(LibArchive REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Boost REQUIRED)

pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
pkg_check_modules(RABBITMQ REQUIRED IMPORTED_TARGET librabbitmq)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(LUA REQUIRED IMPORTED_TARGET lua5.4)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(PCAP IMPORTED_TARGET libpcap)

find_library(LEVELDB_LIBRARY leveldb REQUIRED)
add_library(corvane_leveldb INTERFACE)
target_link_libraries(corvane_leveldb INTERFACE ${LEVELDB_LIBRARY})

# The proxy's plug-in interface: its C API headers only (the plug-ins are
# built on common/src/tsext, never on the proxy's C++ wrapper library).
find_path(TS_INCLUDE_DIR ts/ts.h)
find_program(TRAFFIC_SERVER traffic_server PATHS /usr/bin /usr/sbin)
