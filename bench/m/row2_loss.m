% Loss under a paced line: the device sends the sequence at each baud while
% the program drains every interval and computes in between. Needs subj,
% bauds, intervals, repset, out, work, sleepms.
fid = fopen(out, 'a');
for rep = repset
  for b = bauds
    for iv = intervals
      h = bx_open(subj, b, sleepms);
      rate = b / 10;
      secs = max(2, 3 * iv);
      cap = ceil(rate * (secs + 1)) + 65536;
      got = zeros(1, cap);
      have = 0;
      drains = zeros(0, 2);
      seed = 1000 + rep;
      tag = sprintf('%s-%d-%g-%d', subj, b, iv, rep);
      t0 = tic;
      bx_write(h, sprintf('PACE %d %d %d %s\n', b, round(secs * 1000), seed, tag));
      k = 1;
      while true
        due = min(k * iv, secs + 0.3);
        while toc(t0) < due
        end
        d = bx_read(h);
        n = min(numel(d), cap - have);
        got(have + 1:have + n) = d(1:n);
        have = have + n;
        drains(end + 1, :) = [time(), n];
        if due >= secs + 0.3, break; end
        k = k + 1;
      end
      bx_close(h); clear h
      f = fullfile(work, ['loss-' tag]);
      g = fopen([f '.bin'], 'w'); fwrite(g, got(1:have), 'uint8'); fclose(g);
      g = fopen([f '.drains'], 'w'); fprintf(g, '%.6f %d\n', drains'); fclose(g);
      cond = sprintf('%d baud / %g s', b, iv);
      fprintf(fid, 'CHECK\tloss\t%s\t%s\t%d\t%d\t%s\t%s\t%d\n', cond, subj, rep, seed, ...
              fullfile(work, ['pace-' tag '.log']), f, 16383 * strcmp(subj, 'uartbox'));
      printf('loss %s %s rep %d: %d bytes in %d drains\n', subj, cond, rep, have, size(drains, 1));
    end
  end
end
fclose(fid);
