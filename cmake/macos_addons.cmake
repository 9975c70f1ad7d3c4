# The macOS add-ons (binding.node, module "binding", and screen_image.node,
# the package's internal "screenImage"), built from the macOS sources by the
# project of tests/macos_fake against its stand-ins. Node-API through
# node-addon-api, with the flags binding.gyp gives every add-on.
#
# Needs DCAP_NODE_INCLUDE (the folder of node_api.h) and DCAP_NODE_ADDON_API
# (node-addon-api's folder); scripts/build-macos.js passes both. Expects the
# target dcap_macos_fake and DCAP_GNUSTEP_LINK.
set(DCAP_NODE_INCLUDE "" CACHE PATH "the folder of Node.js's node_api.h")
set(DCAP_NODE_ADDON_API "" CACHE PATH "node-addon-api's package folder")
if(NOT DCAP_NODE_INCLUDE OR NOT DCAP_NODE_ADDON_API)
  message(FATAL_ERROR "DCAP_NODE_INCLUDE and DCAP_NODE_ADDON_API must name the Node-API headers")
endif()

dcap_sources(MACOS_LOGIC_SOURCES macos_logic_sources)
dcap_sources(MACOS_SOURCES macos_sources)
dcap_sources(MACOS_BINDING_SOURCES macos_binding_sources)
dcap_sources(MACOS_SCREEN_IMAGE_SOURCES macos_screen_image_sources)
add_library(dcap_macos_logic STATIC ${MACOS_LOGIC_SOURCES})

set(DCAP_ADDON_DIR ${CMAKE_BINARY_DIR}/addons)
# Each add-on links the platform file into its own binary and names its
# Objective-C class differently (as binding.gyp does on a Mac): the runtime
# has one class of a name per process.
function(dcap_macos_addon name objc_class)
  add_library(${name}_addon MODULE ${ARGN} ${MACOS_SOURCES})
  target_compile_definitions(
    ${name}_addon
    PRIVATE DCAP_MACOS_PLATFORM_CLASS=${objc_class} NAPI_VERSION=8 NODE_ADDON_API_CPP_EXCEPTIONS
            NODE_ADDON_API_CPP_EXCEPTIONS_ALL NODE_ADDON_API_DISABLE_DEPRECATED
            NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS)
  target_include_directories(${name}_addon PRIVATE ${DCAP_NODE_INCLUDE} ${DCAP_NODE_ADDON_API})
  target_link_libraries(${name}_addon PRIVATE dcap_macos_logic dcap_macos_fake)
  target_link_options(${name}_addon PRIVATE ${DCAP_GNUSTEP_LINK})
  set_target_properties(${name}_addon PROPERTIES OUTPUT_NAME ${name} PREFIX "" SUFFIX ".node"
                        LIBRARY_OUTPUT_DIRECTORY ${DCAP_ADDON_DIR}
                        BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN")
endfunction()

dcap_macos_addon(binding KivNativeUtilsCore ${MACOS_BINDING_SOURCES})
dcap_macos_addon(screen_image DcapScreenImageCore ${MACOS_SCREEN_IMAGE_SOURCES})
add_custom_target(macos_addons DEPENDS binding_addon screen_image_addon)
