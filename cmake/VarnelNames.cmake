# The names of the programs, their files and the service: the one list the build, both
# programs (platform/program_names.h is generated from it) and the package's files
# (packaging/, configured into the build folder) take them from.
set(VARNEL_SERVER_PROGRAM VarnelServer)
set(VARNEL_MANAGER_PROGRAM VarnelDNS)
# Files and folders of the program directory.
set(VARNEL_SETTINGS_FILE varnel.dll)
set(VARNEL_QUERY_DATABASE query.db)
set(VARNEL_PENDING_ROWS_FILE querylog-pending.txt)
set(VARNEL_DEBUG_LOG debuglog.txt)
set(VARNEL_GEOIP_DATABASE geoip.db)
set(VARNEL_HELP_FILE DERIdez.html)
set(VARNEL_ZONES_FOLDER Zones)
set(VARNEL_HANDED_ZONES_FOLDER ${VARNEL_ZONES_FOLDER}/Handed)
set(VARNEL_CACHED_ZONES_FOLDER ${VARNEL_ZONES_FOLDER}/Cached)
set(VARNEL_SAMPLE_ZONE_FILE example_test.txt)
# The service (systemd unit <name>.service, the event log's identity) and its user.
set(VARNEL_SERVICE_NAME DNSService)
set(VARNEL_SERVICE_USER varnel)
# The Debian package: its name, the program directory, the service's state folder.
set(VARNEL_PACKAGE_NAME varnel-dns)
set(VARNEL_INSTALL_DIR /opt/varnel)
set(VARNEL_STATE_DIR /var/lib/${VARNEL_PACKAGE_NAME})

# The package's files under packaging/ with these names filled in, into <build>/packaging/,
# where scripts/package takes them (names.sh gives it the names themselves).
function(varnel_configure_packaging)
  string(REGEX REPLACE "^/" "" VARNEL_INSTALL_DIR_IN_ROOT ${VARNEL_INSTALL_DIR})
  # Filled in by scripts/package when it builds the package.
  foreach(field VERSION ARCH SIZE DEPENDS)
    set(${field} "@${field}@")
  endforeach()
  configure_file(${CMAKE_SOURCE_DIR}/packaging/names.sh.in ${CMAKE_BINARY_DIR}/packaging/names.sh
                 @ONLY)
  foreach(file debian/control.in debian/postinst debian/prerm debian/postrm
               debian/lintian-overrides varnel-dns.desktop)
    configure_file(${CMAKE_SOURCE_DIR}/packaging/${file} ${CMAKE_BINARY_DIR}/packaging/${file}
                   @ONLY)
  endforeach()
endfunction()
