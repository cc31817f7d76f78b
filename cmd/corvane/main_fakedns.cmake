target_link_libraries(corvane PRIVATE corvane_fakedns)

# The DNS modules seen from the command line of the built daemon.
corvane_test(corvane_dns_modules_test SOURCES main_fakedns_test.cpp DEPS fmt::fmt)
if(TARGET corvane_dns_modules_test)
  target_compile_definitions(corvane_dns_modules_test PRIVATE CORVANE_BINARY="$<TARGET_FILE:corvane>")
  add_dependencies(corvane_dns_modules_test corvane)
endif()
