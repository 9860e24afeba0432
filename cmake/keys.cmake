# Public verification keys compiled into the program. A deployment sets its
# own at configure time by naming PEM files ("PUBLIC KEY", Ed25519), e.g.
#   cmake -DTOVRA_GRANT_VERIFY_KEY_PEM=/secure/grant_verify.pub.pem ...
# The defaults in keys/ are placeholders whose private halves exist nowhere,
# so a default build verifies no grant and no pack.
set(TOVRA_GRANT_VERIFY_KEY_PEM "${PROJECT_SOURCE_DIR}/keys/grant_verify.pub.pem" CACHE FILEPATH
    "PEM public key that verifies the name-constraint grant file and the signed rule pack")
set(TOVRA_PACK_VERIFY_KEY_PEM "${PROJECT_SOURCE_DIR}/keys/pack_verify.pub.pem" CACHE FILEPATH
    "PEM public key under which the control plane signs policy packs")
set(TOVRA_PACK_VERIFY_KEY_ID "projects/tovra-nil/locations/us/keyRings/k/cryptoKeys/p/cryptoKeyVersions/1"
    CACHE STRING "Key-management resource name of the pack-signing key (TOVRA_PACK_VERIFY_KEY_PEM)")

# Reads one key file for embedding into var; refuses anything but a single
# public key, so a private key named by mistake never ends up in a binary.
function(tovra_read_verify_key var setting file)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${setting}: no such file: ${file}")
  endif()
  file(READ "${file}" text)
  string(FIND "${text}" "PRIVATE" private_at)
  if(NOT private_at EQUAL -1)
    message(FATAL_ERROR "${setting}: ${file} holds a private key; name the public key PEM")
  endif()
  string(REGEX MATCHALL "-----BEGIN [A-Z ]+-----" blocks "${text}")
  if(NOT blocks STREQUAL "-----BEGIN PUBLIC KEY-----")
    message(FATAL_ERROR "${setting}: ${file} must hold exactly one PEM \"PUBLIC KEY\" block")
  endif()
  string(FIND "${text}" ")tovrakey\"" delimiter_at)
  if(NOT delimiter_at EQUAL -1)
    message(FATAL_ERROR "${setting}: ${file} is not a PEM key file")
  endif()
  set(${var} "${text}" PARENT_SCOPE)
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
endfunction()

# tovra_verify_keys_source(<out.cc> GRANT_PEM <file> PACK_PEM <file> PACK_KEY_ID <id>)
# Writes the source that defines the keys declared in
# internal/crypto/build_keys.h.
function(tovra_verify_keys_source out)
  cmake_parse_arguments(KEYS "" "GRANT_PEM;PACK_PEM;PACK_KEY_ID" "" ${ARGN})
  tovra_read_verify_key(TOVRA_EMBED_GRANT_PEM TOVRA_GRANT_VERIFY_KEY_PEM "${KEYS_GRANT_PEM}")
  tovra_read_verify_key(TOVRA_EMBED_PACK_PEM TOVRA_PACK_VERIFY_KEY_PEM "${KEYS_PACK_PEM}")
  if(KEYS_PACK_KEY_ID STREQUAL "" OR KEYS_PACK_KEY_ID MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "TOVRA_PACK_VERIFY_KEY_ID must be a non-empty key name without quotes, backslashes or line ends")
  endif()
  set(TOVRA_EMBED_GRANT_FILE "${KEYS_GRANT_PEM}")
  set(TOVRA_EMBED_PACK_FILE "${KEYS_PACK_PEM}")
  set(TOVRA_EMBED_PACK_KEY_ID "${KEYS_PACK_KEY_ID}")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/build_keys.cc.in" "${out}" @ONLY)
endfunction()
