# Read by cpack before it makes any package (CPACK_PROJECT_CONFIG_FILE).
if(CPACK_TQC_TEST_SEAMS)
    message(FATAL_ERROR "This tree exports Sigilbox's test seams (SIGILBOX_TEST_SEAMS=ON): "
                        "make packages from a release tree (cmake --preset release).")
endif()
