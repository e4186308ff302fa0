#!/bin/sh
# A small CGI program: greets the caller and shows what the server told it.
printf 'Content-Type: text/plain; charset=utf-8\r\n\r\n'
printf 'Hello from a CGI program.\n'
printf 'Method: %s\n' "$REQUEST_METHOD"
printf 'Query: %s\n' "$QUERY_STRING"
printf 'Server: %s\n' "$SERVER_NAME"
