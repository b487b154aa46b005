# The Debian package (`--target package`): the programs, the filter as a root system service that
# the maintainer scripts enable and start, and the application's menu and autostart entries.
# Installed where the package puts it, so the paths written into the unit and the entries hold.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install path prefix" FORCE)
endif()
include(GNUInstallDirs)

set(packaging "${CMAKE_SOURCE_DIR}/packaging")
set(packaging_out "${CMAKE_BINARY_DIR}/packaging")
set(VANTRY_AUTOSTART_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/xdg/autostart")

set(units vantryfilter.service vantryfilter-stopped.service)
foreach(unit IN LISTS units)
  configure_file("${packaging}/${unit}.in" "${packaging_out}/${unit}" @ONLY)
endforeach()
configure_file("${packaging}/com.korvane.vantrykey.desktop.in"
               "${packaging_out}/com.korvane.vantrykey.desktop" @ONLY)
# systemd reads /usr/lib/systemd/system on every Debian, merged /usr or not.
list(TRANSFORM units PREPEND "${packaging_out}/")
install(FILES ${units} DESTINATION lib/systemd/system)
# What the libraries linked do not say: the filter loads its rules with nft, and with
# iptables-nft-restore where the kernel lacks nft's queue statement.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "nftables, iptables")
install(FILES "${CMAKE_SOURCE_DIR}/VantryFilter/doh-endpoints.txt"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/vantrykey")
if(VANTRY_BUILD_APP)
  # One entry for the menu and for every user's login; a user's own autostart entry of the same
  # name (the application's login item) takes its place.
  install(FILES "${packaging_out}/com.korvane.vantrykey.desktop"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
  install(FILES "${packaging_out}/com.korvane.vantrykey.desktop"
          DESTINATION "${VANTRY_AUTOSTART_DIR}")
  file(CONFIGURE OUTPUT "${packaging_out}/conffiles"
       CONTENT "${VANTRY_AUTOSTART_DIR}/com.korvane.vantrykey.desktop\n")
  set(conffiles "${packaging_out}/conffiles")
  # And the QML modules the panel imports.
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", qml6-module-qtquick, qml6-module-qtquick-controls, \
qml6-module-qtquick-templates, qml6-module-qtquick-layouts, qml6-module-qtquick-shapes, \
qml6-module-qtquick-window, qml6-module-qtqml-workerscript, qml6-module-qt5compat-graphicaleffects")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrykey)
set(CPACK_PACKAGE_VENDOR Korvane)
set(CPACK_PACKAGE_CONTACT Korvane)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Website blocker whose blocklist is locked with a physical key")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${packaging}/debian/postinst" "${packaging}/debian/prerm" "${packaging}/debian/postrm"
    ${conffiles})
include(CPack)
