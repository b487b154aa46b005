# Every dependency comes from a Debian 12 package (scripts/install-deps.sh); nothing is downloaded.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(absl CONFIG REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc)
find_package(uriparser 0.9.7 CONFIG REQUIRED)
find_package(fmt REQUIRED)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
# The system-wide flow source: the netfilter queue over netlink.
pkg_check_modules(NETFILTER_QUEUE REQUIRED IMPORTED_TARGET libnetfilter_queue)
pkg_check_modules(MNL REQUIRED IMPORTED_TARGET libmnl)

if(VANTRY_BUILD_APP)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core Network DBus Test)
  find_package(QCoro6 0.8 REQUIRED COMPONENTS Core DBus)
  # The relay link's socket, and the local relay of tools/.
  find_package(Qt6 6.4 REQUIRED COMPONENTS WebSockets HttpServer)
  # The tray item, panel and pairing window; their QR codes, and the decoder their tests read them with.
  find_package(Qt6 6.4 REQUIRED COMPONENTS Gui Qml Quick QuickControls2 Widgets)
  pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
  find_package(ZXing 1.4 REQUIRED)
endif()

if(VANTRY_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(VANTRY_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
