# The Debian package: the kiosk, its systemd unit, the udev rule that lets the
# kiosk's user reach the I2C bus, the documentation and the copyright file.
# Built by scripts/package; `cpack -G DEB` in a configured build directory
# does the same. An armhf build (packaging/armhf-toolchain.cmake) gives an
# armhf package.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/vantry-checkin.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/60-vantry-checkin-i2c.rules DESTINATION lib/udev/rules.d)
# The door's LEDs (those named door-*) writable by the kiosk's group.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/60-vantry-checkin-leds.rules DESTINATION lib/udev/rules.d)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/copyright
        DESTINATION share/doc/vantry-checkin)
# The pages the README links to, with their pictures, so its links resolve on
# the board too.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION share/doc/vantry-checkin
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png")
# A configuration with every key explained, the alert rules for the front
# desk's Prometheus, and the write access to node_exporter's textfile
# directory that the metrics file needs.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/config.example.yaml DESTINATION share/doc/vantry-checkin/examples
        RENAME config.yaml)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/prometheus/alerts.yml
        DESTINATION share/vantry-checkin/prometheus)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/vantry-checkin.tmpfiles DESTINATION lib/tmpfiles.d
        RENAME vantry-checkin.conf)

# Whoever builds packages for a fleet names themselves here; the default is a
# reserved placeholder domain, not a mailbox anybody reads.
set(VANTRY_PACKAGE_MAINTAINER "the vantry-checkin authors <maintainers@vantry-checkin.example>"
    CACHE STRING "Maintainer field of the Debian package and its changelog")

# Debian ships manual pages and changelogs compressed with gzip -9n (no name or
# time stamp inside, so the package builds the same bytes every time).
set(vantry_gz_dir ${PROJECT_BINARY_DIR}/packaging)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${vantry_gz_dir}/changelog @ONLY)
add_custom_command(
  OUTPUT ${vantry_gz_dir}/vantry-checkin.1.gz ${vantry_gz_dir}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${vantry_gz_dir}
  COMMAND sh -c "gzip -9n -c '${CMAKE_CURRENT_LIST_DIR}/vantry-checkin.1' > vantry-checkin.1.gz"
  COMMAND sh -c "gzip -9n -c changelog > changelog.gz"
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/vantry-checkin.1 ${vantry_gz_dir}/changelog
  WORKING_DIRECTORY ${vantry_gz_dir}
  VERBATIM)
add_custom_target(vantry_package_docs ALL DEPENDS ${vantry_gz_dir}/vantry-checkin.1.gz
                                                  ${vantry_gz_dir}/changelog.gz)
install(FILES ${vantry_gz_dir}/vantry-checkin.1.gz DESTINATION share/man/man1)
install(FILES ${vantry_gz_dir}/changelog.gz DESTINATION share/doc/vantry-checkin)
# The attendee's texts in other languages than English, compiled by msgfmt
# (po/CMakeLists.txt): /usr/share/locale/LANG/LC_MESSAGES/vantry-checkin.mo.
foreach(lang IN LISTS VANTRY_LANGUAGES)
  install(FILES ${VANTRY_LOCALE_BUILD_DIR}/${lang}/LC_MESSAGES/vantry-checkin.mo
          DESTINATION share/locale/${lang}/LC_MESSAGES)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantry-checkin)
set(CPACK_PACKAGE_VENDOR "the vantry-checkin authors")
set(CPACK_PACKAGE_CONTACT "${VANTRY_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "door check-in kiosk for an RFID reader and an SSD1306 panel")
# Lines of at most 80 characters, as Debian's package tools show them.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "Shows the event server's verdict for each scanned tag full-screen on the\n"
       "console and on a 128x64 OLED panel, and keeps scans in a buffer while the\n"
       "server cannot be reached.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Named by hand rather than by dpkg-shlibdeps, which cannot inspect the
# libraries of a cross build; these are the Debian 12 packages of the
# libraries the kiosk links.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.36), libstdc++6 (>= 12), libgcc-s1, init-system-helpers (>= 1.54~), libcurl4 (>= 7.88), libyaml-0-2 (>= 0.2.5), libutf8proc2, libsystemd0 (>= 252), libasound2 (>= 1.2.8), passwd")
# The metrics file is served to Prometheus by node_exporter's textfile
# collector.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "prometheus-node-exporter")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabihf")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
endif()
include(CPack)
