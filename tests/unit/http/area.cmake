# The HTTP client tests run real loopback servers (plain and TLS), make their
# own certificates and ask libcurl for its default CA bundle.
target_link_libraries(test_http PRIVATE pmf_httplib OpenSSL::SSL OpenSSL::Crypto CURL::libcurl)
