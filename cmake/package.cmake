# What a meter gets: the firmware, its launcher and service, the factory
# configuration layout and the public key of firmware updates, as a .deb:
#   cmake --build build-armhf --target package
include(GNUInstallDirs)

set(ORVEX_FIRMWARE_KEY "" CACHE FILEPATH
    "PEM public key that firmware updates are checked with on the meter (empty: a development key)")

install(TARGETS orvex orvex-launcher RUNTIME DESTINATION bin)
install(FILES packaging/orvex.service DESTINATION lib/systemd/system)
install(FILES packaging/orvex-watchdog.conf DESTINATION lib/systemd/system.conf.d)
install(FILES README.md DESTINATION share/doc/orvex)

# The tables every unit carries from the factory, as the virtual meter lays
# them down; unit calibrations are made on the unit.
set(factory_dir ${CMAKE_BINARY_DIR}/factory/config)
file(READ ${CMAKE_SOURCE_DIR}/sim/data/factory_files.inc factory_inc)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/data/factory_files.inc)
foreach(table visual.csv circadian.csv h12880-typ-rsp.csv)
  string(REGEX MATCH "\\{\"${table}\", R\"csv\\(([^)]*)\\)csv\"" found "${factory_inc}")
  if(NOT found)
    message(FATAL_ERROR "factory table ${table} not found in sim/data/factory_files.inc")
  endif()
  file(WRITE ${factory_dir}/${table} "${CMAKE_MATCH_1}")
endforeach()

if(ORVEX_FIRMWARE_KEY)
  configure_file(${ORVEX_FIRMWARE_KEY} ${factory_dir}/firmware-key.pem COPYONLY)
else()
  # A key of this build tree only, so that a test package installs and its
  # updates can be signed here (with development-firmware-key.pem).
  set(dev_key ${CMAKE_BINARY_DIR}/development-firmware-key.pem)
  if(NOT EXISTS ${dev_key})
    find_program(OPENSSL_PROGRAM openssl REQUIRED)
    execute_process(COMMAND ${OPENSSL_PROGRAM} genpkey -algorithm ed25519 -out ${dev_key}
                    RESULT_VARIABLE key_rc OUTPUT_QUIET ERROR_QUIET)
    if(key_rc)
      message(FATAL_ERROR "cannot make a development firmware key with openssl")
    endif()
    file(CHMOD ${dev_key} PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  find_program(OPENSSL_PROGRAM openssl REQUIRED)
  execute_process(COMMAND ${OPENSSL_PROGRAM} pkey -in ${dev_key} -pubout -out ${factory_dir}/firmware-key.pem
                  RESULT_VARIABLE key_rc OUTPUT_QUIET ERROR_QUIET)
  if(key_rc)
    message(FATAL_ERROR "cannot write the development firmware public key")
  endif()
  message(STATUS "The package carries a development firmware key; set ORVEX_FIRMWARE_KEY to the release public key")
endif()
install(DIRECTORY ${factory_dir}/ DESTINATION share/orvex/factory/config)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvex)
set(CPACK_PACKAGE_VERSION 3.2.6)
set(CPACK_PACKAGE_CONTACT "orvex developers <orvex@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "orvex: firmware of the networked light and environment meter")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabihf")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
endif()
# The libraries orvex links, by their Debian 12 packages (dpkg-shlibdeps
# does not look into a cross tree).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libssl3, libpaho-mqtt1.3, libkissfft-float131")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
