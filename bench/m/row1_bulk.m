% Bulk intake: the device sends nbytes as fast as the pty takes them; the
% program takes them as fast as it can. Needs subj, sleeps, repset, nbytes, out (raw.tsv), work.
fid = fopen(out, 'a');
for rep = repset
  for s = sleeps
    h = bx_open(subj, 115200, s);
    got = zeros(1, nbytes + 65536);
    have = 0;
    seed = 100 + rep;
    t0 = tic;
    bx_write(h, sprintf('BURST %d %d\n', nbytes, seed));
    last = toc(t0);
    while have < nbytes && toc(t0) - last < 2 && toc(t0) < 120
      d = bx_read(h, false);
      k = numel(d);
      if k > 0
        k = min(k, numel(got) - have);
        got(have + 1:have + k) = d(1:k);
        have = have + k;
        last = toc(t0);
      end
    end
    bx_close(h); clear h
    cond = sprintf('Sleep %d', s);
    if ~strcmp(subj, 'uartbox'), cond = 'any'; end
    f = fullfile(work, sprintf('bulk-%s-%d-%d', subj, s, rep));
    g = fopen([f '.bin'], 'w'); fwrite(g, got(1:have), 'uint8'); fclose(g);
    g = fopen([f '.drains'], 'w'); fprintf(g, '%.6f %d\n', time(), have); fclose(g);
    bx_emit(fid, 'bulk', cond, subj, 'rate_Bps', have / last, rep);
    fprintf(fid, 'CHECK\tbulk\t%s\t%s\t%d\t%d\t-%d\t%s\t0\n', cond, subj, rep, seed, nbytes, f);
    printf('bulk %s %s rep %d: %.0f B/s\n', subj, cond, rep, have / last);
  end
end
fclose(fid);
