function bench_report(tsv, outdir, loadfile)
  % Medians and spread of every figure in tsv, by row and condition, with
  % the peer and the limit beside uartbox; writes report.md, report.json
  % and the plots into outdir.
  [row, cond, subj, metric, value, rep] = read_rows(tsv);
  shown = {'rate_Bps', 'lost_pct', 'dup_or_reordered', 'ring_drains', 'ring_exact', ...
           'ring_lag_ms_median', 'ring_lag_ms_max', 'median_ms', 'p99_ms', 'cpu_pct', 'ms', 'us'};
  shown_flow = {'delivered_pct', 'dup_or_reordered', 'rate_Bps'};
  shown_fast = {'lost_pct', 'lost_not_burst_pct', 'refused_pct', 'dup_or_reordered_pct', 'gap_ms_max', ...
                'device_gap_ms_max', 'full_drains'};
  keys = unique(strcat(row, '|', cond, '|', metric), 'stable');
  R = struct('row', {}, 'condition', {}, 'metric', {}, 'uartbox', {}, 'peer', {}, ...
             'limit', {}, 'before', {}, 'limit_spin', {}, 'ratio_to_limit', {}, ...
             'late', {}, 'goal', {}, 'met', {});
  for i = 1:numel(keys)
    p = strsplit(keys{i}, '|');
    sel = strcmp(row, p{1}) & strcmp(cond, p{2}) & strcmp(metric, p{3});
    % The object row has subjects of its own (object_rows).
    lead = 'uartbox';
    switch p{1}
      case 'fast', want = shown_fast;
      case 'flow', want = shown_flow;
      case 'object', continue;
      otherwise, want = shown;
    end
    if ~any(sel & strcmp(subj, lead)) || ~any(strcmp(p{3}, want)), continue; end
    r.row = p{1}; r.condition = p{2}; r.metric = p{3};
    r.uartbox = stats(value(sel & strcmp(subj, 'uartbox')), rep(sel & strcmp(subj, 'uartbox')));
    [v, k] = lookup_(row, cond, subj, metric, value, rep, p, 'peer'); r.peer = stats(v, k);
    [v, k] = lookup_(row, cond, subj, metric, value, rep, p, 'limit'); r.limit = stats(v, k);
    r.before = stats(value(sel & strcmp(subj, 'before')), rep(sel & strcmp(subj, 'before')));
    [v, k] = lookup_(row, cond, subj, metric, value, rep, p, 'limit_spin'); r.limit_spin = stats(v, k);
    r.ratio_to_limit = NaN;
    if ~isempty(r.limit) && ~isnan(r.limit.median) && r.limit.median ~= 0
      r.ratio_to_limit = r.uartbox.median / r.limit.median;
    end
    r.late = [];
    if strcmp(p{1}, 'fast')
      r.late = late_reps(row, cond, subj, metric, value, rep, p);
    end
    [r.goal, r.met] = goal(r);
    R(end + 1) = r;
  end
  O = object_rows(row, cond, subj, metric, value, rep);
  write_md(R, O, fullfile(outdir, 'report.md'), loadfile);
  fid = fopen(fullfile(outdir, 'report.json'), 'w');
  % Each part on its own: an empty struct array inside a struct trips
  % Octave's jsonencode.
  enc = @(x) ifelse(isempty(x), '[]', jsonencode(x));
  fputs(fid, ['{"rows":' enc(R) ',"object":' enc(O) '}']);
  fclose(fid);
  plots(R, O, outdir);
end

function [row, cond, subj, metric, value, rep] = read_rows(tsv)
  fid = fopen(tsv, 'r');
  C = textscan(fid, '%s %s %s %s %f %f', 'Delimiter', '\t');
  fclose(fid);
  [row, cond, subj, metric, value, rep] = deal(C{1}, C{2}, C{3}, C{4}, C{5}, C{6});
end

function [v, k] = lookup_(row, cond, subj, metric, value, rep, p, who)
  % Same condition, else the subject's only one ('any'), else the part the
  % subject has: the baud of a loss row, the kind of a processor row, the
  % schedule of a fast row, its baud alone.
  base = strcmp(row, p{1}) & strcmp(metric, p{3}) & strcmp(subj, who);
  cands = {p{2}, 'any', regexprep(p{2}, ' / .*', ''), regexprep(p{2}, ', Sleep .*', ''), ...
           regexprep(p{2}, ' at .*', '')};
  v = []; k = [];
  for c = cands
    sel = base & strcmp(cond, c{1});
    if any(sel), v = value(sel); k = rep(sel); return; end
  end
end

% With each repeat's figure, for goals judged run by run.
function s = stats(v, k)
  if isempty(v), s = []; return; end
  s.median = median(v); s.min = min(v); s.max = max(v); s.n = numel(v);
  s.values = v(:)'; s.reps = k(:)';
end

% Whether each repeat's figure of a is no larger than b's of the same
% repeat, the repeats in skip aside (NaN when none is left).
function met = each_run_le(a, b, skip)
  met = NaN;
  if isempty(a) || isempty(b), return; end
  [both, ia, ib] = intersect(a.reps, b.reps);
  if numel(both) ~= a.n, met = false; return; end
  keep = ~ismember(both, skip);
  if ~any(keep), return; end
  met = all(a.values(ia(keep)) <= b.values(ib(keep)));
end

% The repeats of a fast row in which uartbox or the read() loop took a
% drain more than half an interval late: such a drain carried more than
% the schedule's bytes, which is not what the row asks of either.
function late = late_reps(row, cond, subj, metric, value, rep, p)
  b = sscanf(p{2}, '%f') * 1e6;
  if isempty(strfind(p{2}, ' at '))
    per = 16383 * 0.75;
  else
    per = sscanf(regexprep(p{2}, '.* at ', ''), '%f');
  end
  iv = per / (b / 10) * 1000;
  late = [];
  for who = {'uartbox', 'limit'}
    [v, k] = lookup_(row, cond, subj, metric, value, rep, {p{1}, p{2}, 'gap_ms_max'}, who{1});
    late = union(late, k(v > 1.5 * iv));
  end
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
    case {'loss|dup_or_reordered', 'flow|dup_or_reordered'}
      g = 'none'; met = r.uartbox.max == 0;
    case 'flow|delivered_pct'
      g = '100 % in each run'; met = r.uartbox.min == 100;
    case 'latency|median_ms'
      g = sprintf('<= %.1f ms', sl / 2 + 1); met = u <= sl / 2 + 1;
    case 'fast|lost_not_burst_pct'
      % Judged without what the device lost to its own stalls, which no
      % reader can help. A pty at 12 Mbaud outruns even a plain read() on
      % the same drains.
      if strncmp(r.condition, '12 Mbaud', 8)
        judged = setdiff(r.uartbox.reps, r.late);
        g = sprintf('<= read() in each run on schedule (%d of %d)', numel(judged), r.uartbox.n);
        met = each_run_le(r.uartbox, r.limit, r.late);
      else
        g = 'none'; met = r.uartbox.max == 0;
      end
    case 'fast|dup_or_reordered_pct'
      g = 'none'; met = r.uartbox.max == 0;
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
    case {'us', 'read1_us', 'avail_us'}, unit = 'us'; scale = 1;
    case {'fast_ms', 'slow_ms', 'delete_ms', 'clear_all_ms'}, unit = 'ms'; scale = 1;
    case 'fast_opens_pct', unit = '%'; scale = 1;
    case {'gap_ms_max', 'device_gap_ms_max'}, unit = 'ms'; scale = 1;
    case {'cpu_pct', 'lost_pct', 'lost_not_burst_pct', 'refused_pct', 'dup_or_reordered_pct', 'delivered_pct'}, unit = '%'; scale = 1;
    otherwise, unit = ''; scale = 1;
  end
end

function write_md(R, O, file, loadfile)
  fid = fopen(file, 'w');
  fprintf(fid, '# uartbox benchmarks\n\n');
  fprintf(fid, 'Each figure: median [min-max] of the repeats; peer = Octave instrument-control `serialport`; ');
  fprintf(fid, 'limit = a plain non-blocking read() loop on the same pty. All on pseudo-terminals against tools/uartsim.\n\n');
  if exist(loadfile, 'file')
    fprintf(fid, 'Machine load during the run (shared 2-core machine; figures are noisy):\n\n```\n%s```\n\n', fileread(loadfile));
  end
  titles = struct('bulk', '1. Bulk intake (2 MiB flood)', ...
                  'loss', '2. Loss under a paced line (uartbox at Sleep 100; drains while busy)', ...
                  'latency', '3. Request-to-reply latency (Putc, then Getc polled)', ...
                  'cpu', '4. Processor, % of one core above a baseline Octave', ...
                  'putc', '5. Putc return time at 115200 baud; Getc and Getflag call cost', ...
                  'fast', '6. A fast line the program keeps pace with (Getc every 75% of the ring''s time, or every 14,000 bytes)', ...
                  'flow', '7. Bulk intake with flow control (2 MiB, FlowCtl 2, the program busy 2 s first; rate after the first Getc)', ...
                  'object', '8. The port object (uartboxport) as a user meets it, beside the bare call forms, the peer, pyserial and the device');
  for rowname = {'bulk', 'loss', 'latency', 'cpu', 'putc', 'fast', 'flow', 'object'}
    sel = R(strcmp({R.row}, rowname{1}));
    if strcmp(rowname{1}, 'object'), sel = O; end
    if isempty(sel), continue; end
    fprintf(fid, '## %s\n\n', titles.(rowname{1}));
    if strcmp(rowname{1}, 'fast')
      write_fast(fid, sel);
      continue;
    end
    if strcmp(rowname{1}, 'object')
      write_object(fid, sel);
      continue;
    end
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

function write_fast(fid, sel)
  fprintf(fid, ['The device paces the sequence like a UART that does not wait: bytes the pty cannot take ' ...
                'when due are lost, as in an overrun. The program takes Getc on a fixed schedule every ' ...
                '16383 x 0.75 bytes of line time (41 ms at 3 Mbaud = 300 KB/s, 10.2 ms at 12 Mbaud = 1.2 MB/s), ' ...
                'or every 14,000 bytes ("at 14000 B": 140 ms at 1 Mbaud, 46.7 ms at 3 Mbaud, 11.7 ms at 12 Mbaud), ' ...
                'and sleeps (pause) in between. before = the uartbox of the earlier commit (if set), ' ...
                'after = this build; read() = a plain non-blocking read() loop on the same schedule, ' ...
                'read() no pause = the same loop never pausing (what the pty can deliver at all).\n\n']);
  fprintf(fid, ['lost = bytes of the line never received; refused = the part of it the pty could not take ' ...
                '(its reader let it fill up); dup/reordered = bytes received out of place; ' ...
                'gap max = the longest time between two drains, i.e. how well the program kept its schedule; ' ...
                'full drains = Getc calls that found the ring full (16383 bytes): the rest waited in the driver for the next Getc; ' ...
                'device gap max = the longest time the device program itself went without sending (a UART never does); ' ...
                'lost not burst = lost, less what the pty refused of the device''s catch-up writes after such a gap ' ...
                '(more than 12,288 bytes at once, more than a pty takes however empty): the goals are judged on it. ' ...
                'At 12 Mbaud a repeat is judged when neither uartbox nor read() took a drain more than half an interval late ' ...
                '(on schedule), since such a drain carried more than the row''s bytes.\n\n']);
  % By condition as first met, then the metrics in a fixed order.
  order = {'lost_pct', 'lost_not_burst_pct', 'refused_pct', 'dup_or_reordered_pct', 'full_drains', ...
           'gap_ms_max', 'device_gap_ms_max'};
  [~, ci] = ismember({sel.condition}, unique({sel.condition}, 'stable'));
  [~, mi] = ismember({sel.metric}, order);
  [~, k] = sortrows([ci(:) mi(:)]);
  sel = sel(k);
  fprintf(fid, '| condition | metric | before | after | read() | read() no pause | goal (after) | met |\n');
  fprintf(fid, '|---|---|---|---|---|---|---|---|\n');
  for r = sel
    [unit, scale] = units(r.metric);
    m = strrep(r.metric, '_', ' '); if ~isempty(unit), m = [m ' (' unit ')']; end
    mt = '-'; if ~isnan(r.met), mt = ifelse(r.met, 'yes', '**no**'); end
    fprintf(fid, '| %s | %s | %s | %s | %s | %s | %s | %s |\n', r.condition, m, fmt(r.before, scale), ...
            fmt(r.uartbox, scale), fmt(r.limit, scale), fmt(r.limit_spin, scale), r.goal, mt);
  end
  fprintf(fid, '\n');
end

% The object row: each condition and metric with every subject's figures
% beside the object's, then the goals judged on this run's medians.
function O = object_rows(row, cond, subj, metric, value, rep)
  who = {'object', 'bare_s1', 'bare_s10', 'peer', 'pyserial', 'device'};
  shown = {'cpu_pct', 'answered', 'median_ms', 'p99_ms', 'fast_ms', 'slow_ms', 'fast_opens_pct', ...
           'rate_Bps', 'lost_pct', 'dup_or_reordered', 'read1_us', 'avail_us', 'delete_ms', 'clear_all_ms'};
  in = strcmp(row, 'object') & ismember(metric, shown);
  O = struct('row', {}, 'condition', {}, 'metric', {}, 'object', {}, 'bare_s1', {}, 'bare_s10', {}, ...
             'peer', {}, 'pyserial', {}, 'device', {}, 'goal', {}, 'met', {});
  if ~any(in), return; end
  % By kind, then metric in a fixed order.
  kinds = {'idle', 'line round trip', 'byte round trip', 'per call', 'intake'};
  keys = unique(strcat(cond(in), '|', metric(in)), 'stable');
  kk = zeros(numel(keys), 2);
  for i = 1:numel(keys)
    p = strsplit(keys{i}, '|');
    k = find(strcmp(kinds, p{1})); if isempty(k), k = numel(kinds) + 1; end
    kk(i, :) = [k find(strcmp(shown, p{2}))];
  end
  [~, order] = sortrows(kk);
  for i = order(:)'
    p = strsplit(keys{i}, '|');
    r = struct('row', 'object', 'condition', p{1}, 'metric', p{2});
    sel = in & strcmp(cond, p{1}) & strcmp(metric, p{2});
    for w = who
      k = sel & strcmp(subj, w{1});
      r.(w{1}) = stats(value(k), rep(k));
    end
    r.goal = ''; r.met = NaN;
    O(end + 1) = r;
  end
  O = object_goals(O);
end

% Each goal compares the object's median with the others' of the same run;
% a comparison whose other figure is missing is named and left out.
function O = object_goals(O)
  for i = 1:numel(O)
    r = O(i); o = r.object;
    if isempty(o), continue; end
    om = o.median;
    kind = regexprep(r.condition, '^\d+ objects$', 'many');
    switch [kind '|' r.metric]
      case {'line round trip|median_ms', 'byte round trip|median_ms'}
        v = [pick(O, r.condition, 'median_ms', 'pyserial'), pick(O, r.condition, 'median_ms', 'peer'), ...
             pick(O, r.condition, 'fast_ms', 'bare_s1')];
        g = '<= pyserial, < peer, <= 1.5 x the call forms'' fast mode at Sleep 1';
        parts = [om <= v(1), om < v(2), om <= 1.5 * v(3)];
        names = {'pyserial', 'peer', 'call forms'};
      case 'idle|cpu_pct'
        v = pick(O, 'idle', 'cpu_pct', 'peer');
        g = '<= peer'; parts = om <= v; names = {'peer'};
      case 'intake|rate_Bps'
        v = [pick(O, r.condition, 'rate_Bps', 'pyserial'), pick(O, r.condition, 'rate_Bps', 'bare_s1'), ...
             pick(O, r.condition, 'rate_Bps', 'bare_s10')];
        g = '>= pyserial, >= the call forms'' Getc loop (Sleep 1 and 10)';
        parts = om >= v; names = {'pyserial', 'Sleep 1', 'Sleep 10'};
      case {'intake|lost_pct', 'intake|dup_or_reordered'}
        v = 0; g = 'none, in each run'; parts = o.max == 0; names = {''};
      case {'per call|read1_us', 'per call|avail_us'}
        v = pick(O, r.condition, r.metric, 'peer');
        g = '<= 0.5 x peer'; parts = om <= 0.5 * v; names = {'peer'};
      case 'per call|delete_ms'
        v = 0; g = '< 50 ms in each run'; parts = o.max < 50; names = {''};
      case 'many|clear_all_ms'
        v = 0; g = '< 3 s in each run'; parts = o.max < 3000; names = {''};
      case 'many|answered'
        n = sscanf(r.condition, '%d');
        v = 0; g = sprintf('all %d answer, in each run', n); parts = o.min == n; names = {''};
      case 'many|cpu_pct'
        v = pick(O, 'idle', 'cpu_pct', 'object');
        g = '<= one object''s idle in this run'; parts = om <= v; names = {'one object'};
      otherwise
        continue;
    end
    known = ~isnan(v);
    if ~all(known), g = [g ' (no figure: ' strjoin(names(~known), ', ') ')']; end
    O(i).goal = g;
    if any(known), O(i).met = all(parts(known)); end
  end
end

function v = pick(O, c, m, w)
  v = NaN;
  k = find(strcmp({O.condition}, c) & strcmp({O.metric}, m), 1);
  if ~isempty(k) && ~isempty(O(k).(w)), v = O(k).(w).median; end
end

function write_object(fid, sel)
  fprintf(fid, ['Each subject at 115200 baud, against the same device, in one run: object = a ' ...
                '`uartboxport` (Timeout 1 s; it has no Sleep: its reader waits on the device); ' ...
                'call forms = the bare `uartbox` calls at Sleep 1 and at Sleep 10; peer = Octave''s ' ...
                '`serialport` (Timeout 1 s); pyserial = Debian''s python3-serial (timeout 1 s); device = ' ...
                'plain `write()` and `read()` on the pty in Python, each reply waited for in `select()`: ' ...
                'the device''s own reaction time, which no subject can beat. A figure in parentheses is ' ...
                'the object''s median divided by that subject''s (above 1: the object takes longer, or ' ...
                'for MB/s, gets more).\n\n' ...
                'idle = processor use (%% of a core) while the port is open and nothing is read, above the ' ...
                'same Octave with no port open (pyserial: the Python process itself). line round trip = ' ...
                '`PING` and LF sent, the `PONG` line back: `writeline` then `readline` (object, peer), ' ...
                'Putc then Getc until the LF (call forms), `write` then `readline` (pyserial); byte round ' ...
                'trip = ENQ sent, ACK back through `read(p, 1)` (object, peer), Getc (call forms), ' ...
                '`read(1)` (pyserial). Each is spread over several opens: fast and slow = the median of ' ...
                'the opens'' own medians in each mode, the opens split in two where their medians lie more ' ...
                'than 3x apart; fast opens = the share in the fast mode. An open of the call forms keeps ' ...
                'to one mode for all its requests; in the slow one every reply waits for a later pass of ' ...
                'their reader, whose schedule is the call forms'' own and stays as it is. About half the ' ...
                'peer''s `readline` calls wait out its Timeout twice, the rest take under a millisecond, ' ...
                'so it gets 5 lines an open. per call = the median of 2000 calls, bytes waiting: ' ...
                '`read(p, 1)`, `p.NumBytesAvailable`, then one `delete(p)` (the peer, which has none: ' ...
                '`clear`; pyserial: `read(1)`, ' ...
                '`in_waiting`, `close()`). intake = a 2 MiB BURST of the seeded sequence, as fast as the ' ...
                'pty takes it: object and pyserial in 64 KiB reads, the call forms in Getc calls without a ' ...
                'pause, the peer in `read` of `NumBytesAvailable`; lost and dup/reordered are checked ' ...
                'against the sequence. N objects = N `uartboxport` objects in one Octave, each on a pty of ' ...
                'its own answering PING, each asked once; their idle processor together; `clear all` ' ...
                'with all of them open.\n\n']);
  subjects = {'object', 'bare_s1', 'bare_s10', 'peer', 'pyserial', 'device'};
  ratio = {'median_ms', 'p99_ms', 'fast_ms', 'slow_ms', 'rate_Bps', 'read1_us', 'avail_us', 'delete_ms'};
  fprintf(fid, '| condition | metric | object | call forms, Sleep 1 | call forms, Sleep 10 | peer | pyserial | device | goal | met |\n');
  fprintf(fid, '|---|---|---|---|---|---|---|---|---|---|\n');
  for r = sel
    [unit, scale] = units(r.metric);
    m = strrep(regexprep(r.metric, '_(ms|us|pct|Bps)$', ''), '_', ' ');
    if ~isempty(unit), m = [m ' (' unit ')']; end
    cells = cell(1, numel(subjects));
    for j = 1:numel(subjects)
      s = r.(subjects{j});
      cells{j} = fmt(s, scale);
      if j > 1 && ~isempty(s) && ~isempty(r.object) && any(strcmp(r.metric, ratio)) && s.median > 0
        cells{j} = sprintf('%s (%.3g)', cells{j}, r.object.median / s.median);
      end
    end
    mt = '-'; if ~isnan(r.met), mt = ifelse(r.met, 'yes', '**no**'); end
    fprintf(fid, '| %s | %s | %s | %s | %s |\n', r.condition, m, strjoin(cells, ' | '), r.goal, mt);
  end
  fprintf(fid, '\nGoals in this run:\n\n');
  for r = sel
    if isempty(r.goal), continue; end
    if isnan(r.met), v = 'not judged (no figures)'; elseif r.met, v = 'met'; else v = '**not met**'; end
    [unit, scale] = units(r.metric);
    fprintf(fid, '- %s, %s: object %s %s; goal %s: %s\n', r.condition, ...
            strrep(regexprep(r.metric, '_(ms|us|pct|Bps)$', ''), '_', ' '), ...
            fmt(r.object, scale), unit, r.goal, v);
  end
  fprintf(fid, ['- Real peers through the object no slower than through the call forms (XMODEM transfer ' ...
                'time, Modbus request latency): not measured by this row.\n' ...
                '- One module loaded with many objects open: not measured by this row.\n\n']);
end

function s = ifelse(c, a, b)
  if c, s = a; else s = b; end
end

function plots(R, O, outdir)
  graphics_toolkit('gnuplot');
  three = {'uartbox', 'peer', 'limit'};
  three_names = {'uartbox', 'serialport (peer)', 'read() loop (limit)'};
  whole = @(c) {''};
  same = @(c) c;
  plot_panels(R, 'bulk', 'rate_Bps', 1e-6, 'MB/s (log scale)', three, three_names, whole, same, ...
              {'Bulk intake of a 2 MiB flood (medians)', 'uartbox at each Sleep vs serialport and a plain read() loop (no Sleep: the same bars in each group)'}, ...
              fullfile(outdir, 'bulk.png'), true);
  plot_panels(R, 'latency', 'median_ms', 1, 'median ms', three, three_names, whole, same, ...
              {'Request-to-reply time (medians)', 'uartbox at each Sleep vs serialport and a plain read() loop (no Sleep: the same bars in each group)'}, ...
              fullfile(outdir, 'latency.png'), false);
  plot_panels(R, 'cpu', 'cpu_pct', 1, '% of one core', three, three_names, ...
              @(c) regexprep(c, ', Sleep .*', ''), @(c) regexprep(c, '.*, ', ''), ...
              {'Processor use above an idle Octave (medians)', 'uartbox at each Sleep vs serialport (no Sleep: the same bar in each group) vs a plain read() loop polling at that Sleep'}, ...
              fullfile(outdir, 'cpu.png'), false);
  plot_panels(R, 'loss', 'lost_pct', 1, '% of the bytes lost', three, three_names, ...
              @(c) regexprep(c, ' / .*', ''), @(c) regexprep(c, '.* / ', ''), ...
              {'Bytes lost on a paced line (medians)', 'uartbox (Sleep 100) and serialport take what is there every 0.1, 1 or 2 s; a plain read() loop never pauses'}, ...
              fullfile(outdir, 'loss.png'), false, 'Getc every');
  if any(arrayfun(@(r) ~isempty(r.before), R))
    vs = 'uartbox before and after the change vs a plain read() loop';
  else
    vs = 'uartbox vs a plain read() loop';
  end
  plot_panels(R, 'fast', 'lost_pct', 1, '% of the bytes lost', ...
              {'before', 'uartbox', 'limit', 'limit_spin'}, ...
              {'uartbox before', 'uartbox after', 'read() same drains', 'read() no pause'}, ...
              @(c) regexprep(c, ', Sleep .*', ''), @(c) regexprep(c, '.*, ', ''), ...
              {'Bytes lost on a fast line that the program keeps pace with (medians)', ['Getc every 75% of the ring''s time or every 14,000 bytes: ' vs]}, ...
              fullfile(outdir, 'fast.png'), false);
  obj = {'object', 'bare_s1', 'bare_s10', 'peer', 'pyserial', 'device'};
  obj_names = {'uartboxport', 'call forms, Sleep 1', 'call forms, Sleep 10', 'serialport (peer)', ...
               'pyserial', 'device (read/write)'};
  same_ = @(c) c;
  plot_panels(O, 'object', 'median_ms', 1, 'median ms (log scale)', obj, obj_names, whole, same_, ...
              {'Round trip of a PING line and an ENQ byte (medians)', 'uartboxport vs the bare call forms, serialport, pyserial and the device''s own reaction'}, ...
              fullfile(outdir, 'object-round-trip.png'), true);
  plot_panels(O, 'object', 'rate_Bps', 1e-6, 'MB/s (log scale)', obj, obj_names, whole, same_, ...
              {'Intake of a 2 MiB burst (medians)', 'uartboxport in 64 KiB reads vs the bare Getc loop, serialport and pyserial in 64 KiB reads'}, ...
              fullfile(outdir, 'object-intake.png'), true);
end

% One bar group per condition, one panel per panel_of(condition), each
% median written above its bar; the legend is drawn below the panels, where
% it cannot cover a bar. ttl: {title, subtitle}.
function plot_panels(R, row, metric, scale, ylab, subjects, names, panel_of, label_of, ttl, file, logy, xlab)
  sel = R(strcmp({R.row}, row) & strcmp({R.metric}, metric));
  if isempty(sel), return; end
  % Subjects with no figure at all (e.g. no earlier module) get no bars.
  has = cellfun(@(f) any(arrayfun(@(r) ~isempty(r.(f)), sel)), subjects);
  subjects = subjects(has); names = names(has);
  pal = struct('uartbox', [0 0.45 0.74], 'before', [0.62 0.62 0.62], 'peer', [0.85 0.33 0.1], ...
               'limit', [0.47 0.67 0.19], 'limit_spin', [0.2 0.4 0.1], 'object', [0.49 0.18 0.56], ...
               'bare_s1', [0 0.45 0.74], 'bare_s10', [0.3 0.75 0.93], 'pyserial', [0.93 0.69 0.13], ...
               'device', [0.47 0.67 0.19]);
  panel = cellfun(@(c) char(panel_of(c)), {sel.condition}, 'UniformOutput', false);
  panels = unique(panel, 'stable');
  np = numel(panels); nb = numel(subjects);
  h = figure('visible', 'off');
  left = 0.1; right = 0.02; gap = 0.06;
  pw = (1 - left - right - gap * (np - 1)) / np;
  for k = 1:np
    part = sel(strcmp(panel, panels{k}));
    val = nan(numel(part), nb);
    for i = 1:numel(part)
      for j = 1:nb
        s = part(i).(subjects{j});
        if ~isempty(s), val(i, j) = s.median * scale; end
      end
    end
    ax = axes('position', [left + (k - 1) * (pw + gap), 0.22, pw, 0.52]);
    % Grouped bars need two rows; a lone group gets a blank neighbour.
    shown = val; if rows(shown) == 1, shown(2, :) = NaN; end
    hb = bar(shown);
    for j = 1:nb, set(hb(j), 'facecolor', pal.(subjects{j})); end
    set(ax, 'xtick', 1:numel(part), 'xticklabel', cellfun(label_of, {part.condition}, 'UniformOutput', false), ...
        'xlim', [0.5 numel(part) + 0.5], 'fontsize', 8);
    if k == 1, ylabel(ylab); end
    if nargin > 12, xlabel(xlab, 'fontsize', 8); end
    if np > 1, title(panels{k}, 'fontsize', 9); end
    top = max([val(:); 0]);
    if logy
      set(ax, 'yscale', 'log');
    else
      if top <= 0, top = 1; end
      ylim([0 top * 1.15]);
    end
    w = 0.8 / nb;
    for i = 1:rows(val)
      for j = 1:nb
        if isnan(val(i, j)), continue; end
        y = val(i, j); if ~logy, y = y + top * 0.01; end
        text(i + (j - (nb + 1) / 2) * w, y, num2str(val(i, j), 2), 'rotation', 90, ...
             'horizontalalignment', 'left', 'verticalalignment', 'middle', 'fontsize', 7);
      end
    end
  end
  % Title band and legend band.
  axes('position', [0 0.86 1 0.14], 'visible', 'off', 'xlim', [0 1], 'ylim', [0 1]);
  text(0.5, 0.65, ttl{1}, 'horizontalalignment', 'center', 'fontsize', 11, 'fontweight', 'bold');
  text(0.5, 0.2, ttl{2}, 'horizontalalignment', 'center', 'fontsize', 8);
  axes('position', [0 0 1 0.07], 'visible', 'off', 'xlim', [0 1], 'ylim', [0 1]);
  step = min(0.24, 0.96 / nb); x0 = 0.5 - step * nb / 2;
  for j = 1:nb
    x = x0 + (j - 1) * step;
    patch([x x + 0.02 x + 0.02 x], [0.3 0.3 0.7 0.7], pal.(subjects{j}), 'edgecolor', 'none');
    text(x + 0.027, 0.5, names{j}, 'verticalalignment', 'middle', 'fontsize', 8);
  end
  print(h, '-dpng', '-S1200,560', file);
  close(h);
end
