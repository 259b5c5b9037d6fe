function check_logger(csv, png, seconds, rate, t, k, v, updates, took)
  % What examples/logger.m left after logging for the given seconds at
  % the given rate: the file holds the samples it kept, in order and
  % without gaps, the plot was updated once a second and saved.
  fid = fopen(csv, 'r');
  head = fgetl(fid);
  rows = textscan(fid, '%f,%f,%f');
  fclose(fid);
  check(strcmp(head, 'time_s,sample,value'), 'csv header', '[%s]', head);
  check(isequal(rows{1}', t) || max(abs(rows{1}' - t)) < 0.001, 'csv times');
  check(isequal(rows{2}', k) && max(abs(rows{3}' - v)) < 1e-4, 'csv samples');
  check(numel(k) >= seconds * rate / 2 && numel(k) <= seconds * rate + 2, 'sample count', ...
        '%d samples in %g s at %g/s', numel(k), seconds, rate);
  check(isequal(diff(k), ones(1, numel(k) - 1)), 'no sample lost');
  check(all(abs(v) < 2) && std(v) > 0.1, 'values are the sine');
  % At most one plot update a second (the last can fall just after the
  % end); fewer when a busy machine draws slowly, but at least one.
  check(updates >= 1 && updates <= seconds, 'plot updates', '%d updates in %g s', updates, seconds);
  % It stops on time: not before, and long before the run's own limit,
  % however long a busy machine takes to draw and save the plot.
  check(took >= seconds && took < seconds + 30, 'duration', '%.2f s', took);
  info = dir(png);
  check(numel(info) == 1 && info.bytes > 1000, 'plot saved');
end
