# The engine and every part of it the configuration document can name: their creators register
# themselves at start (see engine/cmake/ondrix_anchor.cmake), so each library is linked by name.
target_link_libraries(corvane PRIVATE corvane_ondrix_handlers ondrix_conf
  ondrix_app_dispatcher ondrix_app_log ondrix_app_policy ondrix_app_proxyman_inbound
  ondrix_app_proxyman_outbound ondrix_app_dns ondrix_app_router ondrix_log ondrix_proxy_blackhole ondrix_proxy_freedom
  ondrix_socks_client ondrix_transport_tcp ondrix_transport_udp ondrix_trellin_encoding ondrix_trellin_outbound)
