% Bulk intake: the device sends nbytes as fast as the pty takes them; the
% program takes them as fast as it can. Needs subj, sleeps, repset, nbytes, out (raw.tsv), work.
% With flowctl and busy (s) set, the flow row: uartbox at that FlowCtl is
% busy first while the line holds the device, and the rate is that of what
% came after the first Getc.
if ~exist('flowctl', 'var'), flowctl = 0; end
if ~exist('busy', 'var'), busy = 0; end
row = 'bulk';
if flowctl ~= 0, row = 'flow'; end
fid = fopen(out, 'a');
for rep = repset
  for s = sleeps
    h = bx_open(subj, 115200, s, flowctl);
    got = zeros(1, nbytes + 65536);
    have = 0;
    seed = 100 + rep;
    t0 = tic;
    bx_write(h, sprintf('BURST %d %d\n', nbytes, seed));
    last = toc(t0);
    from = 0;
    if busy > 0
      bx_busy(busy);
      d = bx_read(h, false);
      have = numel(d);
      got(1:have) = d;
      from = toc(t0);
      last = from;
    end
    held = have;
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
    f = fullfile(work, sprintf('%s-%s-%d-%d', row, subj, s, rep));
    g = fopen([f '.bin'], 'w'); fwrite(g, got(1:have), 'uint8'); fclose(g);
    g = fopen([f '.drains'], 'w'); fprintf(g, '%.6f %d\n', time(), have); fclose(g);
    rate = (have - held) / max(last - from, eps);
    bx_emit(fid, row, cond, subj, 'rate_Bps', rate, rep);
    fprintf(fid, 'CHECK\t%s\t%s\t%s\t%d\t%d\t-%d\t%s\t0\n', row, cond, subj, rep, seed, nbytes, f);
    printf('%s %s %s rep %d: %.0f B/s, %d of %d bytes\n', row, subj, cond, rep, rate, have, nbytes);
  end
end
fclose(fid);
