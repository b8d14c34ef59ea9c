# Placeholder until the embedding mechanism lands.
add_library(embedded_files INTERFACE)
add_library(embedded_test_files INTERFACE)
