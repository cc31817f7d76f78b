#!/usr/bin/perl
# Writes the small country database the router tests use: a MaxMind DB file whose records hold
# country -> iso_code, like the real ones, over documentation and test ranges.
#   make_mmdb.pl OUT.mmdb
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my $out = shift or die "usage: $0 OUT.mmdb\n";
my %types = (country => 'map', iso_code => 'utf8_string', city => 'utf8_string');
my $tree = MaxMind::DB::Writer::Tree->new(
  ip_version            => 6,
  record_size           => 24,
  database_type         => 'Corvane-Test-Country',
  languages             => ['en'],
  description           => { en => 'corvane router test countries' },
  map_key_type_callback => sub { $types{ $_[0] } },
  # The test ranges are documentation ranges, which the writer would drop by default.
  remove_reserved_networks => 0,
);
my @records = (
  ['198.51.100.0/24', { country => { iso_code => 'CN' } }],
  ['203.0.113.0/24',  { country => { iso_code => 'US' } }],
  ['192.0.2.0/25',    { country => { iso_code => 'DE' } }],
  ['192.0.2.128/25',  { city => 'nowhere' }],  # a record without a country
  ['2001:db8:1::/48', { country => { iso_code => 'JP' } }],
);
$tree->insert_network($_->[0], $_->[1]) for @records;
open my $fh, '>:raw', $out or die "open $out: $!\n";
$tree->write_tree($fh);
close $fh or die "close $out: $!\n";
