function bench_report(tsv, outdir, loadfile)
  % Medians and spread of every figure in tsv, by row and condition, with
  % the peer and the limit beside uartbox; writes report.md, report.json
  % and the plots into outdir.
  [row, cond, subj, metric, value] = read_rows(tsv);
  shown = {'rate_Bps', 'lost_pct', 'dup_or_reordered', 'ring_drains', 'ring_exact', ...
           'ring_lag_ms_median', 'ring_lag_ms_max', 'median_ms', 'p99_ms', 'cpu_pct', 'ms', 'us'};
  keys = unique(strcat(row, '|', cond, '|', metric), 'stable');
  R = struct('row', {}, 'condition', {}, 'metric', {}, 'uartbox', {}, 'peer', {}, ...
             'limit', {}, 'ratio_to_limit', {}, 'goal', {}, 'met', {});
  for i = 1:numel(keys)
    p = strsplit(keys{i}, '|');
    sel = strcmp(row, p{1}) & strcmp(cond, p{2}) & strcmp(metric, p{3});
    if ~any(sel & strcmp(subj, 'uartbox')) || ~any(strcmp(p{3}, shown)), continue; end
    r.row = p{1}; r.condition = p{2}; r.metric = p{3};
    r.uartbox = stats(value(sel & strcmp(subj, 'uartbox')));
    r.peer = stats(lookup_(row, cond, subj, metric, value, p, 'peer'));
    r.limit = stats(lookup_(row, cond, subj, metric, value, p, 'limit'));
    r.ratio_to_limit = NaN;
    if ~isempty(r.limit) && ~isnan(r.limit.median) && r.limit.median ~= 0
      r.ratio_to_limit = r.uartbox.median / r.limit.median;
    end
    [r.goal, r.met] = goal(r);
    R(end + 1) = r;
  end
  write_md(R, fullfile(outdir, 'report.md'), loadfile);
  fid = fopen(fullfile(outdir, 'report.json'), 'w');
  fputs(fid, jsonencode(R));
  fclose(fid);
  plots(R, outdir);
end

function [row, cond, subj, metric, value] = read_rows(tsv)
  fid = fopen(tsv, 'r');
  C = textscan(fid, '%s %s %s %s %f %f', 'Delimiter', '\t');
  fclose(fid);
  [row, cond, subj, metric, value] = deal(C{1}, C{2}, C{3}, C{4}, C{5});
end

function v = lookup_(row, cond, subj, metric, value, p, who)
  % Same condition, else the subject's only one ('any'), else the part the
  % subject has: the baud of a loss row, the kind of a processor row.
  base = strcmp(row, p{1}) & strcmp(metric, p{3}) & strcmp(subj, who);
  cands = {p{2}, 'any', regexprep(p{2}, ' / .*', ''), regexprep(p{2}, ', Sleep .*', '')};
  v = [];
  for c = cands
    sel = base & strcmp(cond, c{1});
    if any(sel), v = value(sel); return; end
  end
end

function s = stats(v)
  if isempty(v), s = []; return; end
  s.median = median(v); s.min = min(v); s.max = max(v); s.n = numel(v);
end

function [g, met] = goal(r)
  g = ''; met = NaN;
  u = r.uartbox.median;
  sl = sscanf(regexprep(r.condition, '.*Sleep ', ''), '%d');
  switch [r.row '|' r.metric]
    case 'bulk|rate_Bps'
      if any(strcmp(r.condition, 'Sleep 0'))
        g = '>= 0.5 x limit'; met = ~isnan(r.ratio_to_limit) && r.ratio_to_limit >= 0.5;
      end
    case 'loss|lost_pct'
      b = sscanf(r.condition, '%d'); iv = sscanf(regexprep(r.condition, '.*/ ', ''), '%f');
      if b / 10 * iv > 16383
        g = 'must lose: newest 16383 each drain';
        met = NaN;
      else
        g = 'none lost'; met = r.uartbox.max == 0;
      end
      if ~isempty(r.peer) && r.peer.median > 0
        g = [g '; < peer']; met = (isnan(met) || met) && u < r.peer.median;
      end
    case 'loss|dup_or_reordered'
      g = 'none'; met = r.uartbox.max == 0;
    case 'latency|median_ms'
      g = sprintf('<= %.1f ms', sl / 2 + 1); met = u <= sl / 2 + 1;
    case 'cpu|cpu_pct'
      if strcmp(r.condition, 'idle, Sleep 100')
        g = '< 0.5 %'; met = u < 0.5;
      end
  end
end

function t = fmt(s, scale)
  if isempty(s), t = '-'; return; end
  f = @(x) num2str(x * scale, 4);
  if s.min == s.max, t = f(s.median);
  else t = sprintf('%s [%s-%s]', f(s.median), f(s.min), f(s.max)); end
end

function [unit, scale] = units(m)
  switch m
    case 'rate_Bps', unit = 'MB/s'; scale = 1e-6;
    case {'median_ms', 'p99_ms', 'ms', 'ring_lag_ms_median', 'ring_lag_ms_max'}, unit = 'ms'; scale = 1;
    case 'us', unit = 'us'; scale = 1;
    case {'cpu_pct', 'lost_pct'}, unit = '%'; scale = 1;
    otherwise, unit = ''; scale = 1;
  end
end

function write_md(R, file, loadfile)
  fid = fopen(file, 'w');
  fprintf(fid, '# uartbox benchmarks\n\n');
  fprintf(fid, 'Each figure: median [min-max] of the repeats; peer = Octave instrument-control `serialport`; ');
  fprintf(fid, 'limit = a plain C non-blocking read() loop on the same pty. All on pseudo-terminals against bench/benchdev.\n\n');
  if exist(loadfile, 'file')
    fprintf(fid, 'Machine load during the run (shared 2-core machine; figures are noisy):\n\n```\n%s```\n\n', fileread(loadfile));
  end
  titles = struct('bulk', '1. Bulk intake (2 MiB flood)', ...
                  'loss', '2. Loss under a paced line (uartbox at Sleep 100; drains while busy)', ...
                  'latency', '3. Request-to-reply latency (Putc, then Getc polled)', ...
                  'cpu', '4. Processor, % of one core above a baseline Octave', ...
                  'putc', '5. Putc return time at 115200 baud; Getc and Getflag call cost');
  for rowname = {'bulk', 'loss', 'latency', 'cpu', 'putc'}
    sel = R(strcmp({R.row}, rowname{1}));
    if isempty(sel), continue; end
    fprintf(fid, '## %s\n\n', titles.(rowname{1}));
    fprintf(fid, '| condition | metric | uartbox | peer | limit | uartbox/limit | goal | met |\n');
    fprintf(fid, '|---|---|---|---|---|---|---|---|\n');
    for r = sel
      [unit, scale] = units(r.metric);
      m = r.metric; if ~isempty(unit), m = [m ' (' unit ')']; end
      lim = fmt(r.limit, scale);
      if strcmp(r.row, 'putc') && ~isempty(regexp(r.condition, '^\d+ bytes$', 'once'))
        n = sscanf(r.condition, '%d');
        lim = sprintf('%s (line %.3g)', lim, n * 10 / 115200 * 1e3);
      end
      rt = '-'; if ~isnan(r.ratio_to_limit), rt = num2str(r.ratio_to_limit, 3); end
      mt = '-'; if ~isnan(r.met), mt = ifelse(r.met, 'yes', '**no**'); end
      fprintf(fid, '| %s | %s | %s | %s | %s | %s | %s | %s |\n', r.condition, m, ...
              fmt(r.uartbox, scale), fmt(r.peer, scale), lim, rt, r.goal, mt);
    end
    fprintf(fid, '\n');
  end
  fprintf(fid, 'Notes: a pty does not pace writes, so Putc returns as soon as the bytes are in the pty; the line time is what a UART at 115200 baud would take. ');
  fprintf(fid, 'Loss rows where baud/10 x interval > 16383 must lose by design; there ring_exact counts drains that held exactly the newest 16383 bytes in one run (of ring_drains), ring_lag is how far the newest byte held trailed the line. ');
  fprintf(fid, 'The peer has no reader thread: what it keeps between drains is what the pty holds (about 14-20 KB), oldest first.\n');
  fclose(fid);
end

function s = ifelse(c, a, b)
  if c, s = a; else s = b; end
end

function plots(R, outdir)
  graphics_toolkit('gnuplot');
  specs = {'bulk', 'rate_Bps', 1e-6, 'MB/s', 'bulk.png'; ...
           'latency', 'median_ms', 1, 'median ms', 'latency.png'; ...
           'cpu', 'cpu_pct', 1, '% of a core', 'cpu.png'; ...
           'loss', 'lost_pct', 1, '% lost', 'loss.png'};
  for k = 1:rows(specs)
    sel = R(strcmp({R.row}, specs{k, 1}) & strcmp({R.metric}, specs{k, 2}));
    if isempty(sel), continue; end
    val = nan(numel(sel), 3);
    for i = 1:numel(sel)
      s = {sel(i).uartbox, sel(i).peer, sel(i).limit};
      for j = 1:3, if ~isempty(s{j}), val(i, j) = s{j}.median * specs{k, 3}; end, end
    end
    h = figure('visible', 'off');
    bar(val);
    set(gca, 'xtick', 1:numel(sel), 'xticklabel', {sel.condition});
    ylabel(specs{k, 4}); legend('uartbox', 'peer', 'limit', 'location', 'northoutside', 'orientation', 'horizontal');
    if strcmp(specs{k, 1}, 'bulk'), set(gca, 'yscale', 'log'); end
    print(h, '-dpng', '-S1000,450', fullfile(outdir, specs{k, 5}));
    close(h);
  end
end
