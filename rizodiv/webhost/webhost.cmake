# The window and web-view host: sources and tests.
