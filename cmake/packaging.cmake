# `cmake --install` lays out a Linux installation under its prefix (the
# resources folder adds the desktop files and the sample user interface);
# CPack turns that layout into the varnozuvizuv Debian package.
include(GNUInstallDirs)
install(TARGETS VARNOZuvizuv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnozuvizuv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "VARNOZuvizuv developers")
set(CPACK_PACKAGE_CONTACT "VARNOZuvizuv developers <developers@varnozuvizuv.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "configure and watch networked devices")
set(CPACK_PACKAGE_DESCRIPTION
"VARNOZuvizuv shows an HTML user interface kept in the user's data folder
through which people configure and watch their networked devices. It finds
devices on the local network, calls their queries, and keeps the device pages
of each firmware up to date from the update server.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://varnozuvizuv.example/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time rather than linked, so dpkg-shlibdeps cannot see them:
# the X and Wayland platform plugins, and the QML modules of the view that
# package windows render off-screen.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qt6-qpa-plugins, qml6-module-qtwebengine, qml6-module-qtquick, qml6-module-qtquick-window, qml6-module-qtqml-workerscript")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

include(CPack)
