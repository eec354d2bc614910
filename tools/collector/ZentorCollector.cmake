# The ktq package's collector service (README, "The collector service"):
# ktq-collect.service and ktq-collect.timer, the wrapper they run, the
# system user ktq (sysusers.d) and the settings /etc/ktq/collect.conf, a
# conffile. Included by ZentorPackages.cmake before CPack. Package only, as
# the data folder is: a plain `cmake --install` leaves the machine's /etc and
# /lib alone.
set(ZENTOR_COLLECTOR_DIR ${CMAKE_CURRENT_LIST_DIR})

install(PROGRAMS ${ZENTOR_COLLECTOR_DIR}/collect-and-report
  DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/ktq
  COMPONENT ktq
  EXCLUDE_FROM_ALL)
# Debian 12 keeps packaged units in /lib/systemd/system.
install(FILES ${ZENTOR_COLLECTOR_DIR}/ktq-collect.service ${ZENTOR_COLLECTOR_DIR}/ktq-collect.timer
  DESTINATION /lib/systemd/system
  COMPONENT ktq
  EXCLUDE_FROM_ALL)
install(FILES ${ZENTOR_COLLECTOR_DIR}/ktq.sysusers
  DESTINATION lib/sysusers.d
  RENAME ktq.conf
  COMPONENT ktq
  EXCLUDE_FROM_ALL)
# 0640: it may name a PostgreSQL server and user; postinst gives it to the
# group ktq.
install(FILES ${ZENTOR_COLLECTOR_DIR}/collect.conf
  DESTINATION /etc/ktq
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
  COMPONENT ktq
  EXCLUDE_FROM_ALL)
install(FILES ${ZENTOR_COLLECTOR_DIR}/ktq.lintian-overrides
  DESTINATION share/lintian/overrides
  RENAME ktq
  COMPONENT ktq
  EXCLUDE_FROM_ALL)

set(CPACK_DEBIAN_KTQ_PACKAGE_CONTROL_EXTRA
  ${ZENTOR_COLLECTOR_DIR}/conffiles ${ZENTOR_COLLECTOR_DIR}/postinst)
