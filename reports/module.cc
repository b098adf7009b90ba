// The reports library: the review plan and comparison, the library index,
// difference profiles, and the quality report with its evidence lines. Each
// report reads a loaded Archive under the server's read lock and never
// changes it.
