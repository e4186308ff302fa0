#!/bin/sh
# Answers with what the server told it and the request body it passed on.
printf 'Content-Type: text/plain\r\n\r\n'
printf 'Method: %s\nQuery: %s\nLength: %s\n' "$REQUEST_METHOD" "$QUERY_STRING" "$CONTENT_LENGTH"
cat
