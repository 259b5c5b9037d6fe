function ok = check(ok, what, varargin)
  % One check: prints "FAIL what: detail" when ok is false. The detail is
  % formatted only on failure.
  if ~ok
    detail = '';
    if ~isempty(varargin)
      detail = [': ' sprintf(varargin{:})];
    end
    fprintf('FAIL %s%s\n', what, detail);
  end
end
