#!/usr/bin/perl
# A small CGI program: greets the `name` given in the query string and shows
# the request as the agent passed it on.  Everything the request brings is
# HTML-escaped before it goes into the page.
use strict;
use warnings;

sub escape_html {
    my ($text) = @_;
    $text =~ s/&/&amp;/g;
    $text =~ s/</&lt;/g;
    $text =~ s/>/&gt;/g;
    $text =~ s/"/&quot;/g;
    $text =~ s/'/&#39;/g;
    return $text;
}

sub url_decode {
    my ($text) = @_;
    $text =~ tr/+/ /;
    $text =~ s/%([0-9A-Fa-f]{2})/chr(hex($1))/ge;
    return $text;
}

# Any query at all is read without a warning: the agent logs what a CGI
# program writes to standard error, and a query is anyone's to write.  An
# empty pair ("a&&b") or one without "=" names nothing.
my $name = "visitor";
for my $pair (split /&/, $ENV{QUERY_STRING} // "") {
    my ($key, $value) = split /=/, $pair, 2;
    next unless defined $value && $value ne "";
    if (url_decode($key) eq "name") {
        $name = url_decode($value);
        last;
    }
}
my $shown_name = escape_html($name);

my $rows = "";
for my $variable (qw(REQUEST_METHOD QUERY_STRING SCRIPT_NAME SERVER_NAME SERVER_PORT REMOTE_ADDR HTTP_USER_AGENT)) {
    $rows .= sprintf "      <tr><th>%s</th><td>%s</td></tr>\n", $variable, escape_html($ENV{$variable} // "");
}

print "Content-Type: text/html; charset=utf-8\r\n\r\n";
print <<"PAGE";
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Hello &ndash; Tavro Agent</title>
<link rel="icon" href="/favicon.ico">
<link rel="stylesheet" href="style.css">
</head>
<body>
<header class="masthead slim">
  <div class="masthead-inner">
    <svg class="logo" viewBox="0 0 32 32" role="img" aria-label="Tavro Agent icon">
      <circle cx="16" cy="16" r="15.5" fill="#9FE3E0"/>
      <circle cx="16" cy="16" r="13.5" fill="#0F767A"/>
      <path fill="#FFFFFF" d="M8.5 8H23.5V12H18.5V25H13.5V12H8.5Z"/>
    </svg>
    <h1><a href="./">Tavro Agent</a></h1>
  </div>
</header>
<main class="content">
  <h2>Hello, $shown_name!</h2>
  <p>This page was written for your request by the CGI program <code>hello.cgi</code>.</p>
  <form class="greet" action="hello.cgi" method="get">
    <label for="name">Your name</label>
    <input id="name" name="name" value="$shown_name">
    <button type="submit">Greet me</button>
  </form>
  <h2>Your request</h2>
  <table class="request">
$rows  </table>
  <p><a href="./">&larr; Back to the first page</a></p>
</main>
</body>
</html>
PAGE
