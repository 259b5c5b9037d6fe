function cb_sine(src, evt)
  % A terminator callback in the way of the published streaming example:
  % one line, its sample kept in UserData with a count; after Wanted
  % points it turns itself off.
  line = readline(src);
  v = sscanf(line, 'S %d %f');
  d = src.UserData;
  d.Count = d.Count + 1;
  d.K(d.Count) = v(1);
  d.Data(d.Count) = v(2);
  d.EventBytes(d.Count) = evt.BytesAvailableFcnCount;
  src.UserData = d;
  if d.Count == d.Wanted
    configureCallback(src, 'off');
    disp('the stream callback has finished');
  end
end
