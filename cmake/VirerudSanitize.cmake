# VIRERUD_SANITIZE=address,undefined or =thread builds everything under those sanitizers. A
# report ends the process (no recovery), so a test that triggers one fails.
set(VIRERUD_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread")
set_property(CACHE VIRERUD_SANITIZE PROPERTY STRINGS "" "address,undefined" "thread")

if(VIRERUD_SANITIZE)
  if(NOT VIRERUD_SANITIZE MATCHES "^(address,undefined|undefined,address|address|undefined|thread)$")
    message(FATAL_ERROR "VIRERUD_SANITIZE must be address,undefined or thread, not ${VIRERUD_SANITIZE}")
  endif()
  if(VIRERUD_FUZZ)
    message(FATAL_ERROR "VIRERUD_FUZZ brings its own sanitizers; leave VIRERUD_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=${VIRERUD_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VIRERUD_SANITIZE})
endif()
