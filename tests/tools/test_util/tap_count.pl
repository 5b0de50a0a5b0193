#!/usr/bin/perl
# tap_count.pl FILE: what perl's TAP::Parser reads in a TAP stream, as one
# line: "plan=<plan> tests=<n> passed=<n> failed=<n> skip_all=<reason or ->
# comments=<n> unknown=<n> errors=<n>".
use strict;
use warnings;
use TAP::Parser;

open(my $fh, '<', $ARGV[0]) or die "$ARGV[0]: $!";
my $tap = do { local $/; <$fh> };
close($fh);
my $parser = TAP::Parser->new({ tap => $tap });
my ($comments, $unknown) = (0, 0);
while (my $r = $parser->next) {
  $comments++ if $r->is_comment;
  $unknown++ if $r->is_unknown;
}
my $skip = $parser->skip_all;
$skip = '-' unless defined $skip;
printf "plan=%s tests=%d passed=%d failed=%d skip_all=%s comments=%d unknown=%d errors=%d\n",
  ($parser->plan || '-'), $parser->tests_run, scalar($parser->passed), scalar($parser->failed),
  $skip, $comments, $unknown, scalar($parser->parse_errors);
